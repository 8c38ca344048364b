# Debian's standard hardening flags (dpkg-buildflags with hardening=+all) for the release build,
# the one that is installed, packaged and measured: the program parses whatever a relay sends.
# Position-independent executables are already the compiler's default. The sanitizer builds keep
# their own checks: FORTIFY's wrappers would hide buffer overruns from AddressSanitizer.
set(release "$<CONFIG:Release>")
add_compile_options(
  "$<${release}:-fstack-protector-strong;-fstack-clash-protection;-fcf-protection>"
  "$<${release}:-Wformat;-Werror=format-security>")
add_compile_definitions("$<${release}:_FORTIFY_SOURCE=2>")
add_link_options("$<${release}:-Wl,-z,relro;-Wl,-z,now>")

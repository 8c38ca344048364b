# Makes this build tree's Debian package in DIR and unpacks it into DIR/root, as a fixture for
# the package tests: cmake -DCPACK=... -DCONFIG=.../CPackConfig.cmake -DDIR=... -P make_package.cmake
file(REMOVE_RECURSE "${DIR}")
execute_process(COMMAND "${CPACK}" --config "${CONFIG}" -B "${DIR}" COMMAND_ERROR_IS_FATAL ANY)
file(GLOB packages "${DIR}/*.deb")
list(LENGTH packages count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "cpack made ${count} packages: ${packages}")
endif()
execute_process(COMMAND dpkg-deb -x "${packages}" "${DIR}/root" COMMAND_ERROR_IS_FATAL ANY)
# cpack's staging copy of the install is as large as the program.
file(REMOVE_RECURSE "${DIR}/_CPack_Packages")

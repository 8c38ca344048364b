# The Debian package of the desktop program (`make package`: cpack in the release tree). Its
# dependencies are the packages of the shared libraries the program links (dpkg-shlibdeps), plus
# what it opens at run time without linking it.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "${VEXMOOR_PACKAGE_NAME}")
set(CPACK_PACKAGE_VENDOR "${VEXMOOR_DEVELOPER}")
set(CPACK_PACKAGE_DESCRIPTION "${VEXMOOR_LONG_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "${VEXMOOR_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VEXMOOR_MAINTAINER}")
set(CPACK_STRIP_FILES ON)
# Not the installing user's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(depends
  ca-certificates # the system trust store the relay clients verify against
  fonts-liberation2 # the page's monospaced font where Consolas and Courier New are missing
)
list(JOIN depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
# The Secret Service that keeps the API key (without one the key is not saved).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring")

# Every file date in the package is the commit's (SOURCE_DATE_EPOCH, unless the caller sets it),
# or the release date outside a git checkout: two packages of one commit are the same bytes.
configure_file(cmake/PackageDates.cmake.in PackageDates.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/PackageDates.cmake")

include(CPack)

# Installs the page tests' npm packages into DEST from the committed lockfile, once per lockfile.
# Usage: cmake -DSOURCE=<dir> -DDEST=<dir> -DNPM=<npm> -P install-deps.cmake
file(MAKE_DIRECTORY "${DEST}")
foreach(name package.json package-lock.json .npmrc)
  file(COPY_FILE "${SOURCE}/${name}" "${DEST}/${name}" ONLY_IF_DIFFERENT)
endforeach()

set(stamp "${DEST}/node_modules/.installed-from-lock")
if(EXISTS "${stamp}")
  file(READ "${stamp}" installed)
  file(READ "${DEST}/package-lock.json" wanted)
  if(installed STREQUAL wanted)
    message(STATUS "page test packages up to date")
    return()
  endif()
endif()

# No package scripts run: playwright-core needs none, and it must not fetch a browser.
execute_process(
  COMMAND "${NPM}" ci --ignore-scripts --no-audit --no-fund
  WORKING_DIRECTORY "${DEST}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm ci failed (${rc})")
endif()
file(COPY_FILE "${DEST}/package-lock.json" "${stamp}")

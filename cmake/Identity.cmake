# Who the desktop program is. The application context, the desktop entry, the AppStream file and
# the Debian package all take their values from here; the version and the one-line summary (the
# command line's about text) are the project's.
set(VEXMOOR_PRODUCT_NAME "Kestrune")
set(VEXMOOR_APP_ID "com.brenvolt.vexmoor")
set(VEXMOOR_PACKAGE_NAME "vexmoor-gui")
set(VEXMOOR_DEVELOPER "brenvolt")
# The Debian package's maintainer, in Debian's form: a name and an address in angle brackets.
set(VEXMOOR_MAINTAINER "${VEXMOOR_DEVELOPER} <vexmoor@brenvolt.com>")
set(VEXMOOR_RELEASE_DATE "2026-12-15")
# In lines short enough for a Debian package's description.
set(VEXMOOR_LONG_DESCRIPTION
  "Shows the order book of one stock symbol by price level and exchange, its\n\
trades (time and sales), running book statistics and the symbol's LULD price\n\
band, fed by the market-data relay over WebSocket or QUIC.")
# The release date as a time stamp: the manual page's date, and the package's file dates where no
# commit gives them.
execute_process(COMMAND date -u -d "${VEXMOOR_RELEASE_DATE}" +%s
  OUTPUT_VARIABLE VEXMOOR_RELEASE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

# Cross-compiling for 64-bit Windows (the test program runs there under wine64) with Debian's
# mingw-w64.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(QUORIL_MINGW_TARGET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

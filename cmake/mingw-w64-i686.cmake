# Cross-compiling for 32-bit Windows (the architecture IIS loads quoril as) with Debian's
# mingw-w64.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(QUORIL_MINGW_TARGET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

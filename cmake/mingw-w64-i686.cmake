# Cross-compiling for 32-bit Windows (the architecture IIS loads quoril as) with Debian's
# mingw-w64. The -posix compilers are the ones whose C++ library has std::thread and std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(QUORIL_MINGW_TARGET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${QUORIL_MINGW_TARGET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUORIL_MINGW_TARGET}-g++-posix)
set(CMAKE_RC_COMPILER ${QUORIL_MINGW_TARGET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QUORIL_MINGW_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

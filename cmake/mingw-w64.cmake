# What both Windows cross builds share: Debian's mingw-w64 compilers for QUORIL_MINGW_TARGET (set
# by the architecture's toolchain file) and its root for what the build looks up. The -posix
# compilers are the ones whose C++ library has std::thread and std::mutex.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${QUORIL_MINGW_TARGET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUORIL_MINGW_TARGET}-g++-posix)
set(CMAKE_RC_COMPILER ${QUORIL_MINGW_TARGET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QUORIL_MINGW_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

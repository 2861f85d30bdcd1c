// The C run-time calls quoril makes beyond the standard library: the file access test,
// checked file opening and bounded formatted printing. On Windows they are the CRT's own.
#pragma once

#include <cstddef>
#include <cstdio>

#ifdef _WIN32
#include <io.h>
#else

typedef int errno_t;

extern "C" {

// Tests whether path can be used in mode (0 existence, 2 write, 4 read, 6 both).
// Returns 0 or an errno value: ENOENT (2) for a missing file, EACCES (13) for a refusal.
errno_t _access_s(const char* path, int mode);

// Opens a file; returns 0 and the stream in *pFile, or an errno value and a null *pFile.
// A symbolic link anywhere in the path is not followed: the open fails with ELOOP.
errno_t fopen_s(FILE** pFile, const char* filename, const char* mode);

// Formats into buffer of sizeOfBuffer bytes, always NUL-terminated. Returns the number of
// characters written, or -1 (and an empty buffer) when the text does not fit.
int sprintf_s(char* buffer, size_t sizeOfBuffer, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
}

#endif  // _WIN32

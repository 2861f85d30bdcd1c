// The C run-time calls quoril makes beyond the standard library: the file access test,
// checked file opening (as a stream or a descriptor) and bounded formatted printing. On Windows
// they are the CRT's own.
#pragma once

#include <cstddef>
#include <cstdio>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#else

#include <fcntl.h>

typedef int errno_t;

// _sopen_s's flags: the open(2) ones, text and binary alike; sharing is not restricted.
#define _O_RDONLY O_RDONLY
#define _O_WRONLY O_WRONLY
#define _O_RDWR O_RDWR
#define _O_APPEND O_APPEND
#define _O_CREAT O_CREAT
#define _O_TRUNC O_TRUNC
#define _O_EXCL O_EXCL
#define _O_TEXT 0
#define _O_BINARY 0
#define _SH_DENYNO 0x40
#define _S_IREAD 0400
#define _S_IWRITE 0200

extern "C" {

// Tests whether path can be used in mode (0 existence, 2 write, 4 read, 6 both).
// Returns 0 or an errno value: ENOENT (2) for a missing file, EACCES (13) for a refusal.
errno_t _access_s(const char* path, int mode);

// Opens a file; returns 0 and the stream in *pFile, or an errno value and a null *pFile.
// A symbolic link anywhere in the path is not followed: the open fails with ELOOP.
errno_t fopen_s(FILE** pFile, const char* filename, const char* mode);

// Opens a file as a descriptor (closed with close); returns 0 and it in *pfh, or an errno value
// and -1. Links are refused as by fopen_s. shflag must be _SH_DENYNO, the only sharing here.
errno_t _sopen_s(int* pfh, const char* filename, int oflag, int shflag, int pmode);

// Formats into buffer of sizeOfBuffer bytes, always NUL-terminated. Returns the number of
// characters written, or -1 (and an empty buffer) when the text does not fit.
int sprintf_s(char* buffer, size_t sizeOfBuffer, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
}

#endif  // _WIN32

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

typedef int errno_t;

// _sopen_s's flags, sharing mode and permissions, with Windows' values.
#define _O_RDONLY 0x0000
#define _O_WRONLY 0x0001
#define _O_RDWR 0x0002
#define _O_APPEND 0x0008
#define _O_NOINHERIT 0x0080
#define _O_CREAT 0x0100
#define _O_TRUNC 0x0200
#define _O_EXCL 0x0400
#define _O_TEXT 0x4000
#define _O_BINARY 0x8000
#define _SH_DENYNO 0x40
#define _S_IWRITE 0x0080
#define _S_IREAD 0x0100

extern "C" {

// Tests whether path can be used in mode (0 existence, 2 write, 4 read, 6 both).
// Returns 0 or an errno value: ENOENT (2) for a missing file, EACCES (13) for a refusal.
errno_t _access_s(const char* path, int mode);

// Opens a file; returns 0 and the stream in *pFile, or an errno value and a null *pFile.
// A symbolic link anywhere in the path is not followed: the open fails with ELOOP.
errno_t fopen_s(FILE** pFile, const char* filename, const char* mode);

// Opens a file as a descriptor (closed with close, never inherited); returns 0 and it in *pfh,
// or an errno value and -1. Links are refused as by fopen_s. Only the flags above are taken
// (text and binary are alike) and only _SH_DENYNO: other sharing cannot be kept here.
errno_t _sopen_s(int* pfh, const char* filename, int oflag, int shflag, int pmode);

// Formats into buffer of sizeOfBuffer bytes, always NUL-terminated. Returns the number of
// characters written, or -1 (and an empty buffer) when the text does not fit.
int sprintf_s(char* buffer, size_t sizeOfBuffer, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
}

#endif  // _WIN32

// The checked C run-time calls: file access test, file opening, bounded printing.
#include "platform/crt.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

extern "C" {

errno_t _access_s(const char* path, int mode) {
    int how;
    switch (mode) {
        case 0:
            how = F_OK;
            break;
        case 2:
            how = W_OK;
            break;
        case 4:
            how = R_OK;
            break;
        case 6:
            how = R_OK | W_OK;
            break;
        default:
            how = -1;
    }
    if (!path || how < 0) {
        errno = EINVAL;
        return EINVAL;
    }
    return access(path, how) == 0 ? 0 : errno;
}

errno_t fopen_s(FILE** pFile, const char* filename, const char* mode) {
    if (!pFile) {
        errno = EINVAL;
        return EINVAL;
    }
    *pFile = nullptr;
    if (!filename || !mode) {
        errno = EINVAL;
        return EINVAL;
    }
    *pFile = std::fopen(filename, mode);
    return *pFile ? 0 : errno;
}

int sprintf_s(char* buffer, size_t sizeOfBuffer, const char* format, ...) {
    if (!buffer || sizeOfBuffer == 0) {
        errno = EINVAL;
        return -1;
    }
    if (!format) {
        buffer[0] = '\0';
        errno = EINVAL;
        return -1;
    }
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(buffer, sizeOfBuffer, format, arguments);
    va_end(arguments);
    if (length < 0 || static_cast<size_t>(length) >= sizeOfBuffer) {
        // Never a cut-off text: the caller gets nothing rather than part of it.
        buffer[0] = '\0';
        errno = length < 0 ? EINVAL : ERANGE;
        return -1;
    }
    return length;
}

}  // extern "C"

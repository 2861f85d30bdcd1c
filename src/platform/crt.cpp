// The checked C run-time calls: file access test, file opening, bounded printing.
#include "platform/crt.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// open(2) flags for an fopen mode; -1 for a mode fopen would refuse.
int openFlags(const char* mode) {
    int flags = 0;
    switch (mode[0]) {
        case 'r':
            flags = 0;
            break;
        case 'w':
            flags = O_CREAT | O_TRUNC;
            break;
        case 'a':
            flags = O_CREAT | O_APPEND;
            break;
        default:
            return -1;
    }
    const bool both = std::strchr(mode, '+') != nullptr;
    flags |= both ? O_RDWR : (mode[0] == 'r' ? O_RDONLY : O_WRONLY);
    if (mode[0] != 'r' && std::strchr(mode, 'x') != nullptr) flags |= O_EXCL;
    return flags | O_CLOEXEC;
}

// Opening never follows a symbolic link anywhere in the path. The host hands over resolved
// script paths; a link that appears in one afterwards (a file or folder swapped for a link to
// somewhere else) must not redirect the open. Where openat2 is missing (Linux before 5.6) or
// filtered out (older container profiles answer EPERM), only the last component is kept from
// being a link.
int openWithoutLinks(const char* path, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<unsigned long long>(flags);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd = 0;
    do {
        fd = ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
        do {
            fd = ::open(path, flags | O_NOFOLLOW, static_cast<mode_t>(how.mode));
        } while (fd < 0 && errno == EINTR);
    }
    return static_cast<int>(fd);
}

}  // namespace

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
    const int flags = openFlags(mode);
    if (flags < 0 || *filename == '\0') {
        errno = flags < 0 ? EINVAL : ENOENT;
        return errno;
    }
    const int fd = openWithoutLinks(filename, flags, 0666);
    if (fd < 0) return errno;
    *pFile = ::fdopen(fd, mode);
    if (*pFile == nullptr) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return saved;
    }
    return 0;
}

errno_t _sopen_s(int* pfh, const char* filename, int oflag, int shflag, int pmode) {
    if (!pfh) {
        errno = EINVAL;
        return EINVAL;
    }
    *pfh = -1;
    constexpr int kKnown = _O_WRONLY | _O_RDWR | _O_APPEND | _O_NOINHERIT | _O_CREAT | _O_TRUNC |
                           _O_EXCL | _O_TEXT | _O_BINARY;
    if (!filename || (oflag & ~kKnown) != 0 ||
        ((oflag & _O_WRONLY) != 0 && (oflag & _O_RDWR) != 0) || shflag != _SH_DENYNO) {
        errno = EINVAL;
        return EINVAL;
    }
    if (*filename == '\0') {
        errno = ENOENT;
        return ENOENT;
    }
    int flags = (oflag & _O_RDWR) != 0 ? O_RDWR : (oflag & _O_WRONLY) != 0 ? O_WRONLY : O_RDONLY;
    if (oflag & _O_APPEND) flags |= O_APPEND;
    if (oflag & _O_CREAT) flags |= O_CREAT;
    if (oflag & _O_TRUNC) flags |= O_TRUNC;
    if (oflag & _O_EXCL) flags |= O_EXCL;
    // No read-only bit of its own: a file created without _S_IWRITE is read-only for all.
    const mode_t mode = (pmode & _S_IWRITE) != 0 ? 0666 : 0444;
    const int fd = openWithoutLinks(filename, flags | O_CLOEXEC, mode);
    if (fd < 0) return errno;
    *pfh = fd;
    return 0;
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

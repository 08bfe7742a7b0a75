// Small file helpers for the network setup: whole-file reads with a size limit, and in-place
// rewrites. Private to the helper.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/unique_fd.h"

namespace tarvik::helper {

inline Error sysError(std::string_view what, int err) {
    return makeError(std::string(what) + ": " + std::strerror(err));
}

inline Status writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysError("write", errno);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return std::nullopt;
}

// Everything left to read on fd, or an error once it is larger than maxBytes. path names the
// file in messages.
inline Result<std::string> readRest(int fd, const std::string& path, size_t maxBytes) {
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysError("read " + path, errno);
        }
        if (n == 0) return out;
        if (out.size() + static_cast<size_t>(n) > maxBytes) return makeError(path + ": too large");
        out.append(buf, static_cast<size_t>(n));
    }
}

// The whole file, or an error when it cannot be opened or read or is larger than maxBytes.
// errnoOut receives the open failure's errno (0 when the file was opened).
inline Result<std::string> readWholeFile(const std::string& path, size_t maxBytes,
                                         int* errnoOut = nullptr) {
    if (errnoOut) *errnoOut = 0;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        int e = errno;
        if (errnoOut) *errnoOut = e;
        return sysError("open " + path, e);
    }
    return readRest(fd.get(), path, maxBytes);
}

// Like readWholeFile, for a file of tarvikd's own in a directory it checked: path is relative
// to dirFd, a symlink at its last step is refused rather than followed, and only a regular
// file is read (a FIFO put there would otherwise block the reader).
inline Result<std::string> readOwnFileAt(int dirFd, const std::string& path, size_t maxBytes,
                                         int* errnoOut = nullptr) {
    if (errnoOut) *errnoOut = 0;
    UniqueFd fd(
        ::openat(dirFd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        int e = errno;
        if (errnoOut) *errnoOut = e;
        return sysError("open " + path, e);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return sysError("stat " + path, errno);
    if (!S_ISREG(st.st_mode)) return makeError(path + ": not a regular file");
    return readRest(fd.get(), path, maxBytes);
}

// Truncates the file and writes the bytes into the same inode, so that bind mounts and
// symlinks pointing at it keep working. A file that does not exist is created with exactly
// `mode`, whatever the umask.
inline Status overwriteFile(const std::string& path, std::string_view bytes, mode_t mode) {
    constexpr int kFlags = O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY;
    UniqueFd fd(::open(path.c_str(), kFlags));
    if (!fd && errno == ENOENT) {
        fd.reset(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, mode));
        if (fd && ::fchmod(fd.get(), mode) != 0) return sysError("chmod " + path, errno);
    }
    if (!fd) return sysError("open " + path, errno);
    if (auto err = writeAll(fd.get(), bytes)) return err;
    if (fd.close() != 0) return sysError("close " + path, errno);
    return std::nullopt;
}

}  // namespace tarvik::helper

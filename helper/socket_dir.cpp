/*
 * Prepares the directory tarvikd listens in and the socket inside it. The calls go openSocketDir,
 * lockSocketDir, listenInSocketDir, and removeSocketFile at exit; the SocketDir from the first
 * carries the descriptor the others work on, so replacing the path afterwards does not redirect
 * them. The order matters: the test for a leftover socket looks at the file type alone, and it is
 * the lock that tells a leftover from one in use. openStateDir puts a second directory through the
 * same ownership test.
 */
#include "helper/socket_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tarvik::helper {
namespace {

Error failure(const std::string& what, int err) {
    return makeError(what + ": " + errnoText(err));
}

// An open that failed on a symlink says ELOOP; say what it was in words.
Error openFailure(const std::string& what, int err) {
    if (err == ELOOP) return makeError(what + ": is a symbolic link");
    return failure(what, err);
}

// dir must not be empty, as back() needs a character. "/" and "a" give "/a", without a doubled
// slash.
std::string joinName(const std::string& dir, const std::string& name) {
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Makes the directory where the rule allows it; true when this call created it.
Result<bool> makeSocketDir(const std::string& dir, const DirRule& rule) {
    // Not an error here: the open that follows succeeds if the directory exists and otherwise
    // reports that it is missing.
    if (rule.pkexec && dir != kDefaultSocketDir) return false;
    if (!rule.pkexec) {
        // A root command line chose the path: its missing parents are made too.
        if (std::string parent = dirName(dir); parent != dir) {
            if (auto err = makeDirs(parent)) return *err;
        }
    }
    if (::mkdir(dir.c_str(), 0755) == 0) return true;
    // EEXIST says that the name is taken, perhaps by a file or a link; the open and judgeSocketDir
    // in the caller settle what it is.
    if (errno == EEXIST) return false;
    return failure("mkdir " + dir, errno);
}

// Whether a socket of an earlier run is at the name (true) or nothing is (false). Whatever else
// is there is not ours to remove.
Result<bool> staleSocket(const SocketDir& dir) {
    const std::string full = joinName(dir.path, dir.name);
    struct stat st {};
    // Links are not followed, so a symlink at the name is seen as itself and fails the socket test
    // below, wherever it points.
    if (::fstatat(dir.fd.get(), dir.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        return failure("stat " + full, errno);
    }
    if (!S_ISSOCK(st.st_mode))
        return makeError("socket " + full + ": something other than a socket is there");
    return true;
}

}  // namespace

Status judgeSocketDir(const struct stat& st, const DirRule& rule) {
    if (S_ISLNK(st.st_mode)) return makeError("is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return makeError("not a directory");
    // Root passes in both modes. With self 1000, a directory owned by uid 1000 passes outside
    // pkexec and is refused under it.
    if (st.st_uid != 0 && (rule.pkexec || st.st_uid != rule.self)) {
        return makeError("owned by uid " + std::to_string(st.st_uid) +
                         (rule.pkexec ? ", not root (required under pkexec)" : ", not root"));
    }
    // 0755 passes; 0775 has the group write bit and is refused, and so is 1777, since the sticky
    // bit makes no difference here.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return makeError(std::string("writable by others (mode ") + mode + ")");
    }
    return std::nullopt;
}

Result<SocketDir> openSocketDir(const std::string& socketPath, const DirRule& rule) {
    size_t slash = socketPath.find_last_of('/');
    std::string name = slash == std::string::npos ? socketPath : socketPath.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return makeError("socket " + socketPath + ": no file name");
    // A socket under either name would collide with the lock or the record in the same directory.
    if (name == kLockName || name == kRecordName)
        return makeError("socket " + socketPath + ": the name of one of tarvikd's own files");

    SocketDir out;
    out.path = dirName(socketPath);
    out.name = std::move(name);
    const std::string what = "socket directory " + out.path;

    auto made = makeSocketDir(out.path, rule);
    if (!made) return made.error();
    out.fd.reset(::open(out.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!out.fd) {
        int err = errno;
        if (err == ENOENT && rule.pkexec)
            return makeError(what + ": does not exist (under pkexec only " +
                             std::string(kDefaultSocketDir) + " is made)");
        // Linux can answer ENOTDIR for a symlink when O_DIRECTORY and O_NOFOLLOW are combined, so
        // lstat looks again, purely to word the message. err was saved first because lstat may
        // change errno.
        struct stat st {};
        if (::lstat(out.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
        return openFailure(what, err);
    }
    struct stat st {};
    // Judging the open descriptor rather than the path means that the directory checked is the one
    // used from here on.
    if (::fstat(out.fd.get(), &st) != 0) return failure("stat " + out.path, errno);
    if (auto err = judgeSocketDir(st, rule)) return wrap(what, *err);
    // Made by us: clients of every user must reach the socket, whatever our umask was.
    if (*made && ::fchmod(out.fd.get(), 0755) != 0) return failure("chmod " + out.path, errno);
    // A name that can never become our socket is refused before the lock file is made.
    if (auto stale = staleSocket(out); !stale) return stale.error();
    return out;
}

Result<UniqueFd> openStateDir(const std::string& path, const DirRule& rule) {
    const std::string what = "state directory " + path;
    // Under pkexec nothing is made, so a missing directory fails at the open below.
    if (!rule.pkexec && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return failure("mkdir " + path, errno);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return openFailure(what, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failure("stat " + path, errno);
    if (auto err = judgeSocketDir(st, rule)) return wrap(what, *err);
    return fd;
}

Result<UniqueFd> lockSocketDir(const SocketDir& dir) {
    const std::string what = "lock: " + joinName(dir.path, std::string(kLockName));
    UniqueFd fd(::openat(dir.fd.get(), std::string(kLockName).c_str(),
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) return openFailure(what, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failure(what, errno);
    if (!S_ISREG(st.st_mode)) return makeError(what + ": not a regular file");
    // The lock belongs to the open file: it goes when the returned descriptor is closed, also by a
    // crash, so a lock file left on disk blocks nobody. LOCK_NB makes a held lock fail at once
    // instead of waiting.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return makeError("another tarvikd is running");
        return failure(what, errno);
    }
    return fd;
}

// Call this with the lock from lockSocketDir held; without it, the socket of a running tarvikd
// would be taken for a leftover and removed.
Result<UniqueFd> listenInSocketDir(const SocketDir& dir) {
    const std::string full = joinName(dir.path, dir.name);
    auto stale = staleSocket(dir);
    if (!stale) return stale.error();
    if (*stale && ::unlinkat(dir.fd.get(), dir.name.c_str(), 0) != 0 && errno != ENOENT)
        return failure("remove stale socket " + full, errno);
    return listenUnixAt(dir.fd.get(), dir.name, full);
}

// Best effort, with failures ignored. It tests the type and not who made the socket, so call it
// before the lock is released, or it could delete the socket of a tarvikd that has just started.
void removeSocketFile(const SocketDir& dir) {
    struct stat st {};
    if (::fstatat(dir.fd.get(), dir.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISSOCK(st.st_mode))
        ::unlinkat(dir.fd.get(), dir.name.c_str(), 0);
}

}  // namespace tarvik::helper

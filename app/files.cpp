/*
 * Finds the per-user configuration directory and reads and replaces whole files, reporting
 * failures as values that carry the operation, the path and the system's reason. A write first
 * creates the directories, then fills a temporary file beside the target, syncs it and renames it
 * into place. The functions share no state, and descriptors are closed by a guard on each way out.
 */
#include "app/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "common/unique_fd.h"

namespace tarvik::app {

Error systemError(std::string_view op, const std::string& path, int err) {
    return makeError(std::string(op) + " " + path + ": " + std::strerror(err));
}

std::string joinPath(std::string_view a, std::string_view b) {
    if (a.empty()) return std::string(b);
    std::string out(a);
    if (out.back() != '/') out.push_back('/');
    out.append(b);
    return out;
}

// A relative XDG_CONFIG_HOME ends the search with no directory; HOME is consulted only when that
// variable is empty.
std::optional<std::string> userConfigDir(const api::Getenv& env) {
    std::string xdg = env("XDG_CONFIG_HOME");
    if (!xdg.empty()) {
        if (xdg.front() != '/') return std::nullopt;
        return xdg;
    }
    std::string home = env("HOME");
    if (home.empty()) return std::nullopt;
    return home + "/.config";
}

std::string storeDirFor(const api::Getenv& env) {
    auto dir = userConfigDir(env);
    return dir ? joinPath(*dir, "tarvik") : std::string("tarvik");
}

// Works from the top down by recursion: for "/a/b/c" it settles "/a", then "/a/b", then the last
// part. An empty path counts as present, and directories that already exist keep their mode.
Status makeDirs(const std::string& dir, mode_t mode) {
    if (dir.empty()) return std::nullopt;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return std::nullopt;
        return makeError("mkdir " + dir + ": not a directory");
    }
    if (size_t slash = dir.find_last_of('/'); slash != std::string::npos && slash > 0) {
        if (auto e = makeDirs(dir.substr(0, slash), mode)) return e;
    }
    // EEXIST is accepted because another process may create the directory between the stat and
    // this call.
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return systemError("mkdir", dir, errno);
    return std::nullopt;
}

Status writeFileAtomic(const std::string& dir, const std::string& name, std::string_view bytes,
                       mode_t fileMode, mode_t dirMode) {
    if (auto e = makeDirs(dir, dirMode)) return e;
    std::string target = joinPath(dir, name);
    std::string tmp;
    int fd = -1;
    std::random_device rd;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = joinPath(dir, "." + name + ".tmp" + std::to_string(rd()));
        // O_EXCL makes the open fail on a name already taken, so no existing file is written
        // through; only that failure leads to another random name.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fileMode);
        if (fd < 0 && errno != EEXIST) return systemError("open", tmp, errno);
    }
    if (fd < 0) return makeError("open " + target + ": no free temporary name");
    UniqueFd guard(fd);
    // The umask may have narrowed the mode; the file gets exactly the mode asked for.
    ::fchmod(fd, fileMode);
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because unlink may overwrite errno before the message is built.
            int err = errno;
            ::unlink(tmp.c_str());
            return systemError("write", tmp, err);
        }
        // A write may take fewer bytes than offered: if 4096 of 10000 go out, the next round
        // offers the remaining 5904.
        off += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a power loss could leave the new name on
    // incomplete contents.
    if (::fsync(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return systemError("sync", tmp, err);
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return systemError("rename", target, err);
    }
    return std::nullopt;
}

Result<std::string> readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return systemError("open", path, errno);
    UniqueFd guard(fd);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return systemError("read", path, errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace tarvik::app

#include "helper/unix_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace tarvik::helper {

std::string errnoText(int err) {
    std::string text = std::strerror(err);
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

Error socketError(const std::string& what, int err) {
    return makeError(what + ": " + errnoText(err));
}

namespace {

Result<UniqueFd> bindAndListen(const std::string& path, const std::string& what) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) return socketError(what, ENAMETOOLONG);
    std::memcpy(addr.sun_path, path.data(), path.size());

    UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) return socketError(what + ": socket", errno);

    // bind creates the file with 0777 minus the umask; single-threaded here, so the umask
    // change is seen by nothing else.
    mode_t old = ::umask(0111);
    int rc = ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    int bindErr = errno;
    ::umask(old);
    if (rc != 0) return socketError(what + ": bind", bindErr);
    if (::listen(sock.get(), SOMAXCONN) != 0) return socketError(what + ": listen", errno);
    return sock;
}

}  // namespace

Result<UniqueFd> listenUnix(const std::string& path) {
    return bindAndListen(path, "listen unix " + path);
}

Result<UniqueFd> listenUnixAt(int dirFd, const std::string& name, const std::string& label) {
    const std::string what = "listen unix " + label;
    // bind has no *at form. The magic link names the very directory dirFd holds, even if its
    // path has been renamed or replaced since it was opened. A name with a slash would leave it.
    if (name.empty() || name.find('/') != std::string::npos) return socketError(what, EINVAL);
    return bindAndListen("/proc/self/fd/" + std::to_string(dirFd) + "/" + name, what);
}

Status makeDirs(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return std::nullopt;
        return socketError("mkdir " + dir, ENOTDIR);
    }
    std::string parent = dirName(dir);
    if (parent != dir) {
        if (auto err = makeDirs(parent)) return err;
    }
    if (::mkdir(dir.c_str(), 0755) != 0) {
        int err = errno;
        // Someone else may have made it in the meantime.
        if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            return std::nullopt;
        }
        return socketError("mkdir " + dir, err);
    }
    return std::nullopt;
}

std::string dirName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    std::string dir = path.substr(0, slash);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir.empty()) return "/";
    return dir;
}

}  // namespace tarvik::helper

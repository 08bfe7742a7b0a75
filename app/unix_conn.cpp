/*
 * Dials a unix stream socket and exchanges text over it under a caller's deadline. The descriptor
 * is non-blocking, so dialing, writing and reading first try the system call and turn to wait()
 * when the kernel has no room or no data. wait() looks at the stop flag and the deadline between
 * short polls, so raising the flag ends a wait in progress. Bytes received beyond a line stay in
 * buf_ for the next readLine.
 */
#include "app/unix_conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarvik::app {
namespace {

// Bounds how long one poll can keep wait() from seeing a raised stop flag.
constexpr int kSliceMs = 100;

Error dialError(const std::string& path, const std::string& why) {
    return makeError("dial unix " + path + ": " + why);
}

}  // namespace

Result<UnixConn> UnixConn::dial(const std::string& path, std::chrono::milliseconds timeout,
                                const std::atomic<bool>* stop) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating NUL must fit too: with Linux's 108-byte sun_path the longest accepted path
    // has 107 bytes.
    if (path.size() >= sizeof addr.sun_path) return dialError(path, "path too long");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return dialError(path, std::strerror(errno));
    // Owns the descriptor before connecting, so the error returns below close it.
    UnixConn conn(fd, stop);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return conn;
    if (errno != EINPROGRESS && errno != EAGAIN) return dialError(path, std::strerror(errno));
    // A full backlog makes the connect wait; try again until the time is up.
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (auto e = conn.wait(POLLOUT, deadline)) return dialError(path, e->text);
        // EISCONN means that an earlier attempt has completed in the meantime, which counts as
        // success.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EISCONN)
            return conn;
        if (errno != EINPROGRESS && errno != EAGAIN && errno != EALREADY) {
            return dialError(path, std::strerror(errno));
        }
        if (Clock::now() >= deadline) return dialError(path, "i/o timeout");
        ::usleep(10000);
    }
}

UnixConn::UnixConn(UnixConn&& o) noexcept : fd_(o.fd_), stop_(o.stop_), buf_(std::move(o.buf_)) {
    o.fd_ = -1;
}

UnixConn& UnixConn::operator=(UnixConn&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = o.fd_;
        stop_ = o.stop_;
        buf_ = std::move(o.buf_);
        o.fd_ = -1;
    }
    return *this;
}

UnixConn::~UnixConn() {
    close();
}

void UnixConn::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
}

Status UnixConn::wait(short events, Clock::time_point deadline) {
    for (;;) {
        if (stop_ && stop_->load()) return makeError("use of closed connection");
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The rest is cut to whole milliseconds, so less than 1 ms left already counts as timed
        // out. With 250 ms left the polls last at most 100, 100 and 50 ms.
        if (left <= 0) return makeError("i/o timeout");
        pollfd p{fd_, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kSliceMs)));
        // Error and hang-up events end the wait too; the caller's next socket call reports them.
        if (r > 0) return std::nullopt;
        if (r < 0 && errno != EINTR) return makeError(std::strerror(errno));
    }
}

Status UnixConn::writeAll(std::string_view data, Clock::time_point deadline) {
    if (fd_ < 0) return makeError("use of closed connection");
    size_t off = 0;
    while (off < data.size()) {
        // MSG_NOSIGNAL makes a vanished peer an error return instead of a SIGPIPE, which by
        // default ends the process.
        ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (auto e = wait(POLLOUT, deadline)) return e;
            continue;
        }
        return makeError(std::string("write: ") + std::strerror(errno));
    }
    return std::nullopt;
}

Result<std::string> UnixConn::readLine(Clock::time_point deadline, size_t maxLine) {
    if (fd_ < 0) return makeError("use of closed connection");
    size_t scanned = 0;
    for (;;) {
        size_t nl = buf_.find('\n', scanned);
        if (nl != std::string::npos) {
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            return line;
        }
        // These bytes hold no line feed, so the next search starts after them.
        scanned = buf_.size();
        if (buf_.size() > maxLine) return makeError("answer line too long");
        char chunk[kReadBuffer];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n > 0) {
            buf_.append(chunk, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) return makeError("EOF");
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (auto e = wait(POLLIN, deadline)) return *e;
            continue;
        }
        return makeError(std::string("read: ") + std::strerror(errno));
    }
}

}  // namespace tarvik::app

// Runs a test body in a forked child, so that what it does to its own process (namespaces,
// mounts, limits) never reaches the test runner. Only the body's text crosses back.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>

namespace tarvik::testing {

// What body returned; "pipe: ..." or "fork: ..." when the child could not be started, with
// " [child timed out]" or " [child died]" appended when it did not end well.
inline std::string inChild(const std::function<std::string()>& body) {
    using namespace std::chrono_literals;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return std::string("fork: ") + std::strerror(err);
    }
    if (pid == 0) {
        ::close(fds[0]);
        std::string out = body();
        for (size_t off = 0; off < out.size();) {
            ssize_t n = ::write(fds[1], out.data() + off, out.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + 120s;
    for (char buf[4096];;) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 1000) == 0) {
            if (std::chrono::steady_clock::now() < deadline) continue;
            ::kill(pid, SIGKILL);
            out += " [child timed out]";
            break;
        }
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " [child died]";
    return out;
}

}  // namespace tarvik::testing

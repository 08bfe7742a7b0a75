/*
 * Builds the loopback sockets and the echo and stalled servers that tests run against. Each server
 * binds to port 0, reads back the port the kernel chose, and only then starts its worker thread or
 * fills its queue. The worker loops poll in short slices between checks of a shared atomic stop
 * flag, so a destructor can set the flag and join. The client helpers lean on the timeouts set in
 * connectTo to turn a stuck peer into a short or false result.
 */
#include "tests/proxy/net_util.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tarvik::proxy::testing {
namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Only meaningful after bind: a socket bound to port 0 gets its real port then, and getsockname
// reports it in network order.
uint16_t boundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A receive that runs into this limit returns -1 with EAGAIN, which recvExactly turns into a short
// string and waitClosed into false.
void setTimeouts(int fd) {
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Waits up to 100 ms for fd to become readable, so that loops can notice stop flags.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // A hangup or socket error also counts as readable, so the caller goes on to recv and sees the
    // end there. A timeout and a failed poll both give false.
    return ::poll(&p, 1, 100) > 0;
}

}  // namespace

uint16_t freePort() {
    UniqueFd s(::socket(AF_INET, SOCK_STREAM, 0));
    auto a = loopback(0);
    ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    return boundPort(s.get());
}

UniqueFd connectTo(uint16_t port) {
    UniqueFd s(::socket(AF_INET, SOCK_STREAM, 0));
    setTimeouts(s.get());
    auto a = loopback(port);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
    return s;
}

// The kernel may take only part of the data: with 10 bytes and 4 accepted, off becomes 4 and the
// next call offers the other 6. MSG_NOSIGNAL makes a vanished peer a false result instead of a
// SIGPIPE that ends the test process.
bool sendAll(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

std::string recvExactly(int fd, std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    // Cuts off the zero filler that was never overwritten: asked for 12 with 5 received, the
    // result has size 5.
    out.resize(got);
    return out;
}

bool waitClosed(int fd, std::string* rest) {
    char buf[4096];
    for (int i = 0; i < 10000; ++i) {
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r == 0) return true;
        // A reset counts as closed too; a timeout leaves another errno and gives false.
        if (r < 0) return errno == ECONNRESET;
        if (rest) rest->append(buf, static_cast<std::size_t>(r));
    }
    return false;
}

TcpEcho::TcpEcho() : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
    int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = loopback(0);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_.get(), 64);
    port_ = boundPort(listener_.get());
    // Until the destructor has joined this thread, it alone touches conns_, so the vector needs no
    // lock.
    thread_ = std::thread([this] {
        while (!stop_) {
            if (!readable(listener_.get())) continue;
            int c = ::accept(listener_.get(), nullptr, nullptr);
            if (c < 0) continue;
            conns_.emplace_back([this, c] {
                UniqueFd conn(c);
                char buf[65536];
                while (!stop_) {
                    if (!readable(c)) continue;
                    ssize_t n = ::recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    if (!sendAll(c, std::string(buf, static_cast<std::size_t>(n)))) break;
                }
            });
        }
    });
}

TcpEcho::~TcpEcho() {
    stop_ = true;
    thread_.join();
    // Safe to walk only after the accepting thread is joined, since that thread could still
    // append.
    for (auto& t : conns_) t.join();
}

Backlogged::Backlogged() : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
    auto a = loopback(0);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_.get(), 0);
    port_ = boundPort(listener_.get());
    for (int i = 0; i < 3; ++i) {
        // Non-blocking, so that connect returns at once even for the fillers whose handshake
        // cannot finish.
        UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        auto to = loopback(port_);
        ::connect(c.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
        fillers_.push_back(std::move(c));
    }
    // The queue is full once a filler's handshake has completed (the others' SYNs are dropped):
    // wait for that one to show as connected.
    std::vector<pollfd> fds;
    for (const auto& f : fillers_) fds.push_back({f.get(), POLLOUT, 0});
    ::poll(fds.data(), fds.size(), 30'000);
}

UdpEcho::UdpEcho() : socket_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    auto a = loopback(0);
    ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    port_ = boundPort(socket_.get());
    thread_ = std::thread([this] {
        char buf[65536];
        while (!stop_) {
            if (!readable(socket_.get())) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(socket_.get(), buf, sizeof buf, 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
            // Zero is a valid empty datagram and is echoed, unlike TCP, where zero means the end.
            if (n < 0) continue;
            ::sendto(socket_.get(), buf, static_cast<std::size_t>(n), 0,
                     reinterpret_cast<sockaddr*>(&from), len);
        }
    });
}

UdpEcho::~UdpEcho() {
    stop_ = true;
    thread_.join();
}

}  // namespace tarvik::proxy::testing

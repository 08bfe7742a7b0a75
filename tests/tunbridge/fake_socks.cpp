/*
 * Runs a SOCKS5 server on one background thread, with socket helpers for the scripts that tests
 * hand to it. The constructor opens a loopback listener, learns its port and starts run(), which
 * serves one connection at a time: read greeting and request, send the method reply, run the
 * script, close. Further clients wait in the listen backlog while a script runs. The destructor
 * signals an eventfd and joins the thread, so it waits for a script still in progress.
 */
#include "fake_socks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace tarvik::tunbridge::test {

// The deadline covers the whole read, not each chunk. False means a timeout, an error or a peer
// that closed early; bytes read before that stay in buf.
bool readExact(int fd, uint8_t* buf, size_t n, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t got = 0;
    while (got < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        ssize_t r = ::recv(fd, buf + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

std::vector<uint8_t> readToEof(int fd, int timeoutMs, bool* closed) {
    std::vector<uint8_t> out;
    if (closed) *closed = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t buf[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // The 50 ms slices bring the loop back to the deadline check. A recv error ends the read
        // like a close does, and sets *closed too.
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) {
            if (closed) *closed = true;
            break;
        }
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

void writeAll(int fd, std::span<const uint8_t> data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t w = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (w <= 0) return;
        off += static_cast<size_t>(w);
    }
}

void sendReply(int fd, uint8_t code, const Endpoint& bound) {
    std::vector<uint8_t> r = {5, code, 0, static_cast<uint8_t>(bound.addr.v6 ? 4 : 1)};
    auto a = bound.addr.span();
    r.insert(r.end(), a.begin(), a.end());
    // Port in network order: 1080 goes out as 4, 56.
    r.push_back(static_cast<uint8_t>(bound.port >> 8));
    r.push_back(static_cast<uint8_t>(bound.port));
    writeAll(fd, r);
}

FakeSocks::FakeSocks(Script script) : script_(std::move(script)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 64);
    // bind was given port 0, so the kernel picked one; only getsockname tells which.
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Must exist before the thread starts, because run() polls it.
    stop_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
}

FakeSocks::~FakeSocks() {
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    // Join first: run() uses both descriptors until it returns.
    thread_.join();
    ::close(listen_);
    ::close(stop_);
}

void FakeSocks::run() {
    while (true) {
        pollfd p[2] = {{listen_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (poll(p, 2, 1000) <= 0) continue;
        // Checked before accept, so clients still queued do not delay the shutdown.
        if (p[1].revents) return;
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        uint8_t hello[3], head[4];
        SocksRequest req;
        // Nothing is answered before the request is in: a client waiting for the method
        // reply first would stall here. Both come in one write; the bound only ends a stall.
        bool ok =
            readExact(fd, hello, 3, 30'000) && hello[0] == 5 && readExact(fd, head, 4, 30'000);
        if (!ok) {
            ++notPipelined_;
            ::close(fd);
            continue;
        }
        req.command = head[1];
        req.dst.addr.v6 = head[3] == 4;
        uint8_t rest[18];
        // Address and port are read together: 6 bytes for IPv4, 18 for IPv6, which is the size of
        // rest.
        size_t alen = req.dst.addr.v6 ? 16 : 4;
        if (!readExact(fd, rest, alen + 2, 30'000)) {
            ::close(fd);
            continue;
        }
        std::memcpy(req.dst.addr.bytes.data(), rest, alen);
        req.dst.port = static_cast<uint16_t>(rest[alen] << 8 | rest[alen + 1]);
        uint8_t method[2] = {5, 0};
        writeAll(fd, method);
        // Counted before the script runs, so a script already sees its own connection in the
        // count.
        ++handshakes_;
        script_(fd, req);
        ::close(fd);
    }
}

}  // namespace tarvik::tunbridge::test

/*
 * Drives a REALITY client over an ordinary socket: connect, run the handshake, then relay between
 * two descriptors and the server. The TLS object does no socket I/O here; received bytes are fed
 * in, and whatever it queues as output is written out and then consumed. The handshake uses a
 * blocking socket, and relay switches it to non-blocking once the first payload is queued. The
 * session returned by handshake is what relay expects.
 */
#include "tests/reality/blocking_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace tarvik::testkit {
namespace {

using Clock = std::chrono::steady_clock;

Error sysError(const std::string& what) {
    return makeError(what + ": " + std::strerror(errno));
}

// Repeats after partial writes and interrupted calls until the span is empty; an empty optional
// means success. It suits blocking descriptors, as EAGAIN would be returned as an error.
Status writeAll(int fd, std::span<const uint8_t> data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysError("write");
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

int msLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped at zero because poll takes a negative timeout as "wait forever".
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

Result<UniqueFd> connectTcp(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0)
        return makeError("resolve " + host + ": " + gai_strerror(rc));
    // Frees the address list on every return path below.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(res, freeaddrinfo);
    // Returned as it stands only if the list is empty; otherwise the error of the last address
    // tried replaces it.
    Error last = makeError("connect " + host + ": no address");
    for (addrinfo* a = res; a; a = a->ai_next) {
        UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (fd.get() < 0) {
            last = sysError("socket");
            continue;
        }
        if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) {
            // Handshake flights and the first request are small writes that must not wait for ACKs.
            const int one = 1;
            ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        last = sysError("connect " + host + ":" + service);
    }
    return last;
}

Result<Session> handshake(const ClientOptions& opts) {
    // Comes before the connect, so a failure here opens no socket.
    auto conn = reality::startHandshake(opts.reality);
    if (!conn) return conn.error();
    auto fd = connectTcp(opts.serverHost, opts.serverPort);
    if (!fd) return fd.error();
    Session s{std::move(fd.value()), std::move(conn.value())};

    // The clock starts after the TCP connect, so resolving and connecting do not use up this
    // timeout.
    const auto deadline = Clock::now() + opts.handshakeTimeout;
    std::vector<uint8_t> buf(64 * 1024);
    while (true) {
        if (auto err = writeAll(s.socket.get(), s.tls.output())) return *err;
        s.tls.consumeOutput(s.tls.output().size());
        // Tested only after the output is flushed, so the client's last flight has left before the
        // session is handed over.
        if (s.tls.handshakeDone()) return s;
        pollfd p{s.socket.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, msLeft(deadline));
        if (ready == 0) return makeError("reality: handshake timed out");
        if (ready < 0 && errno != EINTR) return sysError("poll");
        const ssize_t n = ::read(s.socket.get(), buf.data(), buf.size());
        if (n == 0) return makeError("reality: server closed the connection during the handshake");
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysError("read");
        }
        s.tls.feed({buf.data(), static_cast<std::size_t>(n)});
        if (auto err = s.tls.advance()) return *err;
    }
}

// Ends when the server closes. The end of the input only half-closes the socket, and replies keep
// flowing to out. Payload bytes are counted in both directions, without the VLESS headers.
Result<RelayCounts> relay(Session& s, const ClientOptions& opts, int in, int out) {
    auto header = vless::encodeRequest(opts.user, opts.flow, vless::Command::Tcp, opts.destination);
    if (!header) return header.error();
    RelayCounts counts;
    // Large reads: fewer system calls per byte once a bulk transfer runs.
    std::vector<uint8_t> buf(256 * 1024);
    const int sock = s.socket.get();

    // The header leaves with the first payload when that comes quickly, in one record.
    std::vector<uint8_t> first = std::move(header.value());
    bool inOpen = true;
    pollfd pin{in, POLLIN, 0};
    // Waits at most 200 ms; a silent input just means that the header goes alone, which matters
    // when the server side speaks first.
    if (::poll(&pin, 1, 200) > 0) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n > 0) {
            first.insert(first.end(), buf.begin(), buf.begin() + n);
            counts.up += static_cast<uint64_t>(n);
        } else if (n == 0) {
            inOpen = false;
        }
    }
    // This only queues the record; the loop below sends it once poll reports the socket writable.
    if (auto err = s.tls.write(first)) return *err;
    // From here the socket is non-blocking: a full send buffer must never stop us reading,
    // or both ends could wait on each other.
    if (::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK) < 0) return sysError("fcntl");

    constexpr std::size_t kMaxPending = 256 * 1024;
    std::vector<uint8_t> head;  // downlink bytes until the response header is complete
    bool headDone = false;
    bool serverEof = false;  // TCP end or close_notify
    bool shutDown = false;
    while (true) {
        // Drain every complete record before waiting for more bytes.
        while (true) {
            // Runs before the first poll, so records that arrived together with the end of the
            // handshake are not left waiting for new socket traffic.
            auto r = s.tls.read();
            if (!r) return r.error();
            if (r->kind == tls::ReadResult::Kind::NeedMore) break;
            if (r->kind == tls::ReadResult::Kind::Eof) {
                serverEof = true;
                break;
            }
            std::span<const uint8_t> data = r->data;
            if (!headDone) {
                head.insert(head.end(), data.begin(), data.end());
                auto len = vless::parseResponse(head);
                if (!len) return len.error();
                // The header is still incomplete, so keep what has come and try again with the
                // next record appended.
                if (!len.value()) continue;
                headDone = true;
                data = std::span<const uint8_t>(head).subspan(**len);
            }
            // Fires once, just before the first payload byte is written; a record that holds only
            // the response header does not trigger it.
            if (counts.down == 0 && !data.empty() && opts.onFirstDownlink) opts.onFirstDownlink();
            counts.down += data.size();
            if (auto err = writeAll(out, data)) return *err;
            // Must follow the write, since data may point into head.
            if (!head.empty() && headDone) head.clear();
        }
        if (serverEof) break;
        // Waits until the queued output is gone, because nothing can be sent after SHUT_WR. The
        // flag keeps this to a single call.
        if (!inOpen && !shutDown && s.tls.output().empty()) {
            ::shutdown(sock, SHUT_WR);
            shutDown = true;
        }

        const bool pending = !s.tls.output().empty();
        // Stops reading input while the server is slow. The limit is checked before a read, so it
        // can be overshot: with 200 KiB pending, one more read may add another 256 KiB.
        const bool wantInput = inOpen && s.tls.output().size() < kMaxPending;
        pollfd p[2] = {{sock, static_cast<short>(POLLIN | (pending ? POLLOUT : 0)), 0},
                       {wantInput ? in : -1, POLLIN, 0}};
        // The timeout starts anew with each poll, so it limits silence in both directions, not the
        // length of the transfer. A descriptor of -1 is ignored by poll, which is how input is
        // paused or dropped.
        const int ready = ::poll(p, 2, static_cast<int>(opts.idleTimeout.count()));
        if (ready == 0) return makeError("relay: idle timeout");
        if (ready < 0) {
            if (errno == EINTR) continue;
            return sysError("poll");
        }
        if (p[0].revents & POLLOUT) {
            const auto o = s.tls.output();
            // May take only part of the output; the rest stays queued and keeps POLLOUT requested
            // in the next round.
            const ssize_t n = ::send(sock, o.data(), o.size(), MSG_NOSIGNAL);
            if (n > 0)
                s.tls.consumeOutput(static_cast<std::size_t>(n));
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                return sysError("write server");
        }
        // A closed pipe may report POLLHUP without POLLIN; the read then returns 0 and marks the
        // input as ended.
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::read(in, buf.data(), buf.size());
            if (n > 0) {
                counts.up += static_cast<uint64_t>(n);
                if (auto err = s.tls.write({buf.data(), static_cast<std::size_t>(n)})) return *err;
            } else if (n == 0) {
                inOpen = false;
            } else if (errno != EINTR) {
                return sysError("read input");
            }
        }
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::read(sock, buf.data(), buf.size());
            if (n > 0) {
                s.tls.feed({buf.data(), static_cast<std::size_t>(n)});
            } else if (n == 0) {
                serverEof = true;
                continue;  // drain what is buffered first
            } else if (errno != EAGAIN && errno != EINTR) {
                return sysError("read server");
            }
        }
    }
    // A close in the middle of the response header is an error, while a close before any response
    // byte returns the counts with down at 0.
    if (!headDone && !head.empty())
        return makeError("vless: connection closed inside the response header");
    return counts;
}

}  // namespace tarvik::testkit

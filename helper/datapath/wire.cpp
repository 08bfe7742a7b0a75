#include "helper/datapath/wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tarvik::helper::datapath {
namespace {

bool knownKind(char k) {
    switch (static_cast<Kind>(k)) {
        case Kind::Start:
        case Kind::StopStack:
        case Kind::ReadCounters:
        case Kind::Ok:
        case Kind::CoreFailed:
        case Kind::StackFailed:
        case Kind::Counters:
            return true;
    }
    return false;
}

}  // namespace

Status sendMessage(int sock, Kind kind, std::string_view payload, int fd) {
    if (payload.size() + 1 > kMaxMessage) return makeError("message too large");
    std::string buf;
    buf.reserve(payload.size() + 1);
    buf.push_back(static_cast<char>(kind));
    buf.append(payload);
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    for (;;) {
        ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(buf.size())) return std::nullopt;
        if (n < 0 && errno == EINTR) continue;
        return makeError(std::string("send: ") + (n < 0 ? std::strerror(errno) : "short write"));
    }
}

Result<std::optional<Message>> receiveMessage(int sock) {
    std::vector<char> buf(kMaxMessage);
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return makeError(std::string("receive: ") + std::strerror(errno));

    // Every descriptor that came is owned here, whatever else is wrong with the message.
    int fd = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int got;
            std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            if (fd < 0)
                fd = got;
            else
                ::close(got);
        }
    }
    auto fail = [&](std::string text) -> Error {
        if (fd >= 0) ::close(fd);
        return makeError(std::move(text));
    };
    if (n == 0) {
        if (fd >= 0) ::close(fd);
        return std::optional<Message>{};
    }
    if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) return fail("message too large");
    if (!knownKind(buf[0])) return fail("unknown message kind");
    Message m;
    m.kind = static_cast<Kind>(buf[0]);
    m.payload.assign(buf.data() + 1, static_cast<size_t>(n) - 1);
    m.fd = fd;
    return std::optional<Message>(std::move(m));
}

std::string encodeCounters(int64_t up, int64_t down) {
    std::string out(16, '\0');
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<char>((static_cast<uint64_t>(up) >> (8 * i)) & 0xff);
        out[8 + i] = static_cast<char>((static_cast<uint64_t>(down) >> (8 * i)) & 0xff);
    }
    return out;
}

bool decodeCounters(std::string_view payload, int64_t& up, int64_t& down) {
    if (payload.size() != 16) return false;
    uint64_t u = 0, d = 0;
    for (int i = 7; i >= 0; --i) {
        u = (u << 8) | static_cast<unsigned char>(payload[i]);
        d = (d << 8) | static_cast<unsigned char>(payload[8 + i]);
    }
    up = static_cast<int64_t>(u);
    down = static_cast<int64_t>(d);
    return true;
}

namespace {

void putU16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xff));
}

// Reads the start request's fields in order; the first shortfall sticks.
struct StartReader {
    std::string_view rest;
    bool ok = true;

    uint16_t u16() {
        if (!ok || rest.size() < 2) return fail<uint16_t>();
        uint16_t v = static_cast<uint16_t>(static_cast<unsigned char>(rest[0]) << 8 |
                                           static_cast<unsigned char>(rest[1]));
        rest.remove_prefix(2);
        return v;
    }
    std::string text() {
        uint16_t n = u16();
        if (!ok || rest.size() < n) return fail<std::string>();
        std::string v(rest.substr(0, n));
        rest.remove_prefix(n);
        return v;
    }
    template <typename T>
    T fail() {
        ok = false;
        return T{};
    }
};

}  // namespace

std::string encodeStart(const StartRequest& r) {
    std::string out;
    const core::TunnelSettings& s = r.settings;
    for (const std::string* text : {&s.serverAddress, &s.userId, &s.flow, &s.fingerprint,
                                    &s.publicKey, &s.serverName, &s.shortId, &r.deviceName}) {
        // Longer texts are cut by the cap of the whole message; the process refuses the rest.
        size_t n = std::min<size_t>(text->size(), UINT16_MAX);
        putU16(out, static_cast<uint16_t>(n));
        out.append(*text, 0, n);
    }
    putU16(out, s.serverPort);
    putU16(out, r.mtu);
    out.push_back(r.offload ? 1 : 0);
    return out;
}

Result<StartRequest> decodeStart(std::string_view payload) {
    StartReader in{payload};
    StartRequest r;
    core::TunnelSettings& s = r.settings;
    for (std::string* text : {&s.serverAddress, &s.userId, &s.flow, &s.fingerprint, &s.publicKey,
                              &s.serverName, &s.shortId, &r.deviceName})
        *text = in.text();
    s.serverPort = in.u16();
    r.mtu = in.u16();
    uint16_t offload = 0;
    if (in.ok && in.rest.size() == 1) {
        offload = static_cast<unsigned char>(in.rest[0]);
        in.rest.remove_prefix(1);
    } else {
        in.ok = false;
    }
    if (!in.ok || !in.rest.empty() || offload > 1) return makeError("malformed start request");
    if (r.deviceName.empty() || r.deviceName.size() > 15 || r.mtu < 1280 || s.serverPort == 0)
        return makeError("malformed start request");
    r.offload = offload == 1;
    return r;
}

}  // namespace tarvik::helper::datapath

/*
 * Packs each message into one datagram, a kind byte followed by the payload, and unpacks it on the
 * other side, with an optional descriptor carried as SCM_RIGHTS ancillary data. The encode and
 * decode pairs only build and parse payload strings; the send and receive functions never look
 * inside them. A decoder therefore has to reject a malformed payload itself, after the kind byte
 * has already been accepted.
 */
#include "helper/datapath/wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/bytes.h"

namespace tarvik::helper::datapath {
namespace {

// There is no default case, so a new Kind must be listed here too or receiveMessage refuses it.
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

// The kind byte counts towards the limit, so the longest payload is 65535 bytes. The caller keeps
// fd: the kernel passes on a duplicate, and nothing here closes the original.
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
        // With MSG_NOSIGNAL a vanished peer gives an EPIPE error rather than a SIGPIPE that could
        // end the process.
        ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(buf.size())) return std::nullopt;
        if (n < 0 && errno == EINTR) continue;
        return makeError(std::string("send: ") + (n < 0 ? std::strerror(errno) : "short write"));
    }
}

Result<std::optional<Message>> receiveMessage(int sock) {
    std::vector<char> buf(kMaxMessage);
    iovec iov{buf.data(), buf.size()};
    // Room for more descriptors than the one a message keeps, so that extras arrive and can be
    // closed below.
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
        // cmsg_len includes the header: with a 16-byte header and one 4-byte descriptor it is 20,
        // and (20 - 16) / 4 gives 1.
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
    // sendMessage always writes a kind byte, so a length of zero means the end of the connection,
    // not an empty message.
    if (n == 0) {
        if (fd >= 0) ::close(fd);
        return std::optional<Message>{};
    }
    if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) return fail("message too large");
    if (!knownKind(buf[0])) return fail("unknown message kind");
    Message m;
    m.kind = static_cast<Kind>(buf[0]);
    // n is at least 1 here, so the subtraction cannot wrap; a bare kind byte gives an empty
    // payload.
    m.payload.assign(buf.data() + 1, static_cast<size_t>(n) - 1);
    m.fd = fd;
    return std::optional<Message>(std::move(m));
}

// Lowest byte first, whatever the host's byte order: 258 (0x0102) starts with bytes 2 and 1, then
// six zeros.
std::string encodeCounters(int64_t up, int64_t down) {
    std::string out(16, '\0');
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<char>((static_cast<uint64_t>(up) >> (8 * i)) & 0xff);
        out[8 + i] = static_cast<char>((static_cast<uint64_t>(down) >> (8 * i)) & 0xff);
    }
    return out;
}

// Leaves up and down untouched on a wrong size. Going through unsigned char stops a byte of 0x80
// or more from being sign-extended over the bits already gathered.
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

// The texts of a start request, in their order on the wire.
template <typename Request, typename Settings>
auto startTexts(Request& r, Settings& s) {
    // Templated so that encodeStart gets pointers to const strings and decodeStart writable ones,
    // both from this one order.
    return std::array{&s.serverAddress, &s.userId,     &s.flow,    &s.fingerprint,
                      &s.publicKey,     &s.serverName, &s.shortId, &r.deviceName};
}

}  // namespace

// The start request's last byte.
constexpr uint8_t kOffloadFlag = 1;
constexpr uint8_t kHandoffFlag = 2;

std::string encodeStart(const StartRequest& r) {
    Bytes out;
    ByteWriter w(out);
    // A text longer than a 16-bit length is cut, and the message is then over kMaxMessage
    // anyway: sendMessage refuses it whole.
    for (const std::string* text : startTexts(r, r.settings)) {
        // Clamped before the cast, which would otherwise turn a size of 65536 into 0.
        w.u16(static_cast<uint16_t>(std::min<size_t>(text->size(), UINT16_MAX)));
        w.text(std::string_view(*text).substr(0, UINT16_MAX));
    }
    w.u16(r.settings.serverPort);
    w.u16(r.mtu);
    w.u8(static_cast<uint8_t>((r.offload ? kOffloadFlag : 0) | (r.tcpHandoff ? kHandoffFlag : 0)));
    return std::string(out.begin(), out.end());
}

// The reads are not checked one by one; the condition after them judges the whole payload before a
// request is returned. With eight empty texts the encoding takes 8 * 2 + 2 + 2 + 1 = 21 bytes.
Result<StartRequest> decodeStart(std::string_view payload) {
    ByteReader in(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    StartRequest r;
    for (std::string* text : startTexts(r, r.settings)) {
        auto bytes = in.prefixed16();
        text->assign(bytes.begin(), bytes.end());
    }
    r.settings.serverPort = in.u16();
    r.mtu = in.u16();
    uint8_t flags = in.u8();
    // Unknown flag bits are refused, not ignored: 3 sets both options, 4 is an error.
    if (!in.ok() || !in.empty() || (flags & ~(kOffloadFlag | kHandoffFlag)) != 0 ||
        r.deviceName.empty() || r.deviceName.size() > 15 || r.mtu < 1280 ||
        r.settings.serverPort == 0)
        return makeError("malformed start request");
    r.offload = (flags & kOffloadFlag) != 0;
    r.tcpHandoff = (flags & kHandoffFlag) != 0;
    return r;
}

}  // namespace tarvik::helper::datapath

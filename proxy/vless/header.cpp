#include "proxy/vless/header.h"

#include <openssl/sha.h>

#include <string>

#include "common/bytes.h"

namespace tarvik::vless {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool domainChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '-' || c == '_';
}

// Base-128, low seven bits first, with the top bit set on every byte but the last: 300 goes out as
// 0xac 0x02.
void appendVarint(std::vector<uint8_t>& out, std::size_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

Result<Uuid> parseUserId(std::string_view id) {
    Uuid u{};
    if (id.size() == 36) {
        std::size_t n = 0;
        bool ok = true;
        for (std::size_t i = 0; i < id.size() && ok; ++i) {
            if (i == 8 || i == 13 || i == 18 || i == 23) {
                ok = id[i] == '-';
                continue;
            }
            const int v = hexValue(id[i]);
            ok = v >= 0;
            // n counts hex digits only, so dashes do not shift it: an even digit fills the high
            // half of byte n / 2, an odd one the low half. 'a' then '7' gives 0xa0, then 0xa7.
            if (ok) u[n / 2] = static_cast<uint8_t>(u[n / 2] | (n % 2 ? v : v << 4));
            ++n;
        }
        if (ok) return u;
    }
    // A 36-character text with a misplaced dash or a non-hex digit ends here too, being over 30
    // bytes; it is not hashed as a name.
    if (id.empty() || id.size() > 30)
        return makeError("vless: user id \"" + std::string(id) + "\" is not a UUID");
    // Name-based: SHA-1(zero namespace ‖ text), version 5, RFC 4122 variant.
    std::string input(16, '\0');
    input.append(id);
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const uint8_t*>(input.data()), input.size(), digest);
    std::copy(digest, digest + 16, u.begin());
    u[6] = static_cast<uint8_t>((u[6] & 0x0f) | 0x50);
    u[8] = static_cast<uint8_t>((u[8] & 0x3f) | 0x80);
    return u;
}

Result<std::vector<uint8_t>> encodeRequest(const Uuid& user, std::string_view flow, Command command,
                                           const Destination& dest) {
    if (flow == kFlowVisionUdp443) flow = kFlowVision;
    if (!flow.empty() && flow != kFlowVision)
        return makeError("vless: unknown flow \"" + std::string(flow) + "\"");

    std::vector<uint8_t> out;
    out.reserve(64);
    out.push_back(0);
    out.insert(out.end(), user.begin(), user.end());
    if (flow.empty()) {
        out.push_back(0);
    } else {
        // Addons { string Flow = 1; }: tag, length, text.
        std::vector<uint8_t> addons{0x0a};
        appendVarint(addons, flow.size());
        addons.insert(addons.end(), flow.begin(), flow.end());
        out.push_back(static_cast<uint8_t>(addons.size()));
        out.insert(out.end(), addons.begin(), addons.end());
    }
    out.push_back(static_cast<uint8_t>(command));
    if (command == Command::Mux) return out;

    // Port first, then the address.
    ByteWriter(out).u16(dest.port);
    out.push_back(static_cast<uint8_t>(dest.kind));
    switch (dest.kind) {
        case Destination::Kind::Ipv4:
            if (dest.address.size() != 4) return makeError("vless: IPv4 address is not 4 bytes");
            break;
        case Destination::Kind::Ipv6:
            if (dest.address.size() != 16) return makeError("vless: IPv6 address is not 16 bytes");
            break;
        case Destination::Kind::Domain: {
            const std::string name(dest.address.begin(), dest.address.end());
            if (name.empty() || name.size() > 255)
                return makeError("vless: domain \"" + name + "\" has a bad length");
            for (char c : name)
                if (!domainChar(c))
                    return makeError("vless: domain \"" + name +
                                     "\" has characters the server refuses");
            out.push_back(static_cast<uint8_t>(name.size()));
            break;
        }
    }
    out.insert(out.end(), dest.address.begin(), dest.address.end());
    return out;
}

Result<std::optional<std::size_t>> parseResponse(std::span<const uint8_t> head) {
    if (head.empty()) return std::optional<std::size_t>{};
    // Tested before the length, so a single wrong byte fails at once instead of waiting for more.
    if (head[0] != 0) return makeError("vless: response version " + std::to_string(head[0]));
    if (head.size() < 2) return std::optional<std::size_t>{};
    // At most 2 + 255 = 257 bytes. A head of 00 03 needs 5; what follows those is payload.
    const std::size_t total = 2 + head[1];
    if (head.size() < total) return std::optional<std::size_t>{};
    return std::optional<std::size_t>{total};
}

}  // namespace tarvik::vless

#include "proxy/vision/traffic.h"

#include <algorithm>
#include <array>

namespace tarvik::vision {

namespace {

// supported_versions holding just TLS 1.3, as a server writes it.
constexpr std::array<uint8_t, 6> kTls13Extension = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
// Record header (5), handshake header (4), version (2), random (32), session id length.
constexpr std::size_t kSessionIdLengthAt = 43;
constexpr std::size_t kMinServerHelloForCipher = 79;

uint16_t serverHelloCipher(const std::vector<uint8_t>& hello) {
    if (hello.size() < kMinServerHelloForCipher) return 0;
    const std::size_t at = kSessionIdLengthAt + 1 + hello[kSessionIdLengthAt];
    if (at + 2 > hello.size()) return 0;
    return static_cast<uint16_t>(hello[at] << 8 | hello[at + 1]);
}

}  // namespace

void inspect(TrafficState& s, std::span<const uint8_t> b) {
    if (b.empty() || s.filterLeft <= 0) return;
    --s.filterLeft;
    if (s.serverHelloLeft == 0 && b.size() >= 6) {
        if (b[0] == 0x16 && b[1] == 0x03 && b[2] == 0x03 && b[5] == 0x02) {
            s.isTls = s.isTls12OrAbove = true;
            s.serverHelloLeft = (std::size_t{b[3]} << 8 | b[4]) + 5;
            s.serverHello.clear();
        } else if (b[0] == 0x16 && b[1] == 0x03 && b[5] == 0x01) {
            s.isTls = true;
        }
    }
    if (s.serverHelloLeft == 0) return;
    const std::size_t take = std::min(s.serverHelloLeft, b.size());
    s.serverHello.insert(s.serverHello.end(), b.begin(),
                         b.begin() + static_cast<std::ptrdiff_t>(take));
    s.serverHelloLeft -= take;
    const bool tls13 =
        std::search(s.serverHello.begin(), s.serverHello.end(), kTls13Extension.begin(),
                    kTls13Extension.end()) != s.serverHello.end();
    if (!tls13 && s.serverHelloLeft > 0) return;
    // Decided either way: TLS 1.3 now, or a whole ServerHello without it (TLS 1.2 or older).
    if (tls13) {
        s.isTls13 = true;
        s.cipher = serverHelloCipher(s.serverHello);
        // 0x1305 (CCM_8) and unknown suites stay inside the outer TLS.
        s.enableDirect = s.cipher >= 0x1301 && s.cipher <= 0x1304;
    }
    s.filterLeft = 0;
    s.serverHelloLeft = 0;
    s.serverHello = {};
}

bool isWholeAppDataRecords(std::span<const uint8_t> d) {
    if (d.empty()) return false;
    while (!d.empty()) {
        if (d.size() < 5 || d[0] != 0x17 || d[1] != 0x03 || d[2] != 0x03) return false;
        const std::size_t len = std::size_t{d[3]} << 8 | d[4];
        if (d.size() < 5 + len) return false;
        d = d.subspan(5 + len);
    }
    return true;
}

}  // namespace tarvik::vision

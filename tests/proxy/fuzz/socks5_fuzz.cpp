// Feeds arbitrary bytes to the SOCKS5 parsers the way the inbound does: greeting, then request
// from what is left; and the same bytes as a UDP datagram. Traps on any broken invariant.
#include <cstddef>
#include <cstdint>

#include "proxy/inbound/socks5_parser.h"

using namespace tarvik::proxy::socks5;

namespace {
void require(bool ok) {
    if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::span<const uint8_t> in(data, size);
    auto g = parseGreeting(in);
    require(g.consumed <= size);
    if (g.status == Parse::Done) {
        auto rest = in.subspan(g.consumed);
        auto r = parseRequest(rest);
        require(r.consumed <= rest.size());
        if (r.status == Parse::Done) {
            uint8_t reply[kReplyMax];
            require(writeReply(reply, Reply::Succeeded, r.destination) <= kReplyMax);
        }
    }

    auto h = parseUdpHeader(in);
    if (h.status == Parse::Done) {
        require(h.size <= size);
        // What we write for an address must read back as the same address.
        uint8_t header[kUdpHeaderMax];
        std::size_t n = writeUdpHeader(header, h.destination);
        require(n <= kUdpHeaderMax);
        auto again = parseUdpHeader({header, n});
        require(again.status == Parse::Done && again.size == n);
        require(again.destination.text() == h.destination.text());
    }
    return 0;
}

#include "proxy/vision/frame.h"

#include <algorithm>
#include <memory>
#include <random>

namespace tarvik::vision {

Rng defaultRng() {
    // Padding only shapes record sizes inside the encryption; a seeded PRNG is enough.
    auto engine = std::make_shared<std::mt19937>(std::random_device{}());
    // Copies of the returned function share one engine, so calls from several threads need outside
    // locking.
    return [engine](uint32_t bound) {
        return bound == 0 ? 0u : std::uniform_int_distribution<uint32_t>(0, bound - 1)(*engine);
    };
}

uint16_t paddingLength(std::size_t content, bool longPadding, const PaddingSeed& seed,
                       const Rng& rng) {
    // This also keeps the subtraction in the return below from wrapping around.
    if (content >= kMaxFrameBody) return 0;
    std::size_t padding = 0;
    if (longPadding && content < seed.longBelow) {
        const std::size_t body = std::size_t{rng(seed.longRange)} + seed.longBase;
        // With the default seed, 100 bytes of content and a draw of 250 give a body of 1150, so
        // 1050 of padding. A custom seed may put body below content, hence the zero.
        padding = body > content ? body - content : 0;
    } else {
        padding = rng(seed.shortRange);
    }
    return static_cast<uint16_t>(std::min(padding, kMaxFrameBody - content));
}

void appendFrame(Bytes& out, const Uuid* uuid, Command command, std::span<const uint8_t> content,
                 uint16_t padding) {
    content = content.first(std::min(content.size(), kMaxFrameBody));
    padding = static_cast<uint16_t>(std::min<std::size_t>(padding, kMaxFrameBody - content.size()));
    out.reserve(out.size() + (uuid ? kUuidSize : 0) + kFrameHeaderSize + content.size() + padding);
    if (uuid) out.insert(out.end(), uuid->begin(), uuid->end());
    ByteWriter w(out);
    w.u8(static_cast<uint8_t>(command));
    w.u16(static_cast<uint16_t>(content.size()));
    w.u16(padding);
    out.insert(out.end(), content.begin(), content.end());
    out.insert(out.end(), padding, 0);
}

}  // namespace tarvik::vision

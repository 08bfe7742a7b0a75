// Vision frames: [uuid] command u16 content_len u16 padding_len content zero-padding. The uuid
// leads only the first frame of each direction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "proxy/vless/header.h"

namespace tarvik::vision {

using vless::Uuid;

enum class Command : uint8_t {
    Continue = 0,  // another frame follows
    End = 1,       // padding is over, plain bytes follow inside the outer TLS
    Direct = 2,    // padding is over, raw TCP follows the outer record holding this frame
};

inline constexpr std::size_t kUuidSize = 16;
inline constexpr std::size_t kFrameHeaderSize = 5;
inline constexpr std::size_t kMaxFrame = 8192;
// Content plus padding, leaving room for the uuid and the header.
inline constexpr std::size_t kMaxFrameBody = kMaxFrame - kUuidSize - kFrameHeaderSize;

// Padding lengths: long padding for content shorter than longBelow brings the body to
// longBase + [0, longRange); everything else gets [0, shortRange).
struct PaddingSeed {
    uint32_t longBelow = 900;
    uint32_t longRange = 500;
    uint32_t longBase = 900;
    uint32_t shortRange = 256;
};

// Uniform in [0, bound) for bound > 0.
using Rng = std::function<uint32_t(uint32_t bound)>;
Rng defaultRng();

// Never more than kMaxFrameBody − content.
uint16_t paddingLength(std::size_t content, bool longPadding, const PaddingSeed& seed,
                       const Rng& rng);

// Appends one frame; content must not exceed kMaxFrameBody and the padding is clamped to fit.
void appendFrame(Bytes& out, const Uuid* uuid, Command command, std::span<const uint8_t> content,
                 uint16_t padding);

}  // namespace tarvik::vision

#include "proxy/vision/frame_parser.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/bytes.h"

namespace tarvik::vision {

// Callers set state_ before calling this, because it overwrites the state with whatever the
// finished frame's command leads to.
bool FrameParser::endFrame() {
    switch (command_) {
        case Command::Continue:
            state_ = State::Header;
            return false;
        case Command::End:
            state_ = State::Plain;
            return false;
        case Command::Direct:
            state_ = State::Direct;
            return true;
    }
    return false;
}

Result<FrameParser::Step> FrameParser::parse(std::span<const uint8_t> in, Bytes& out) {
    std::size_t pos = 0;
    while (pos < in.size()) {
        const auto rest = in.subspan(pos);
        switch (state_) {
            case State::Uuid: {
                // A downlink that does not open with our uuid is not padded at all.
                const std::size_t take = std::min(kUuidSize - headLen_, rest.size());
                if (std::memcmp(rest.data(), uuid_.data() + headLen_, take) != 0) {
                    out.insert(out.end(), head_, head_ + headLen_);
                    state_ = State::Plain;
                    break;
                }
                std::memcpy(head_ + headLen_, rest.data(), take);
                headLen_ += take;
                pos += take;
                if (headLen_ == kUuidSize) {
                    headLen_ = 0;
                    state_ = State::Header;
                }
                break;
            }
            case State::Header: {
                const std::size_t take = std::min(kFrameHeaderSize - headLen_, rest.size());
                std::memcpy(head_ + headLen_, rest.data(), take);
                headLen_ += take;
                pos += take;
                if (headLen_ < kFrameHeaderSize) break;
                headLen_ = 0;
                if (head_[0] > static_cast<uint8_t>(Command::Direct))
                    return makeError("vision: unknown frame command " + std::to_string(head_[0]));
                command_ = static_cast<Command>(head_[0]);
                contentLeft_ = loadBe16(head_ + 1);
                paddingLeft_ = loadBe16(head_ + 3);
                state_ = State::Content;
                if (contentLeft_ == 0 && paddingLeft_ == 0 && endFrame()) return Step{pos, true};
                break;
            }
            case State::Content: {
                const std::size_t take = std::min(contentLeft_, rest.size());
                out.insert(out.end(), rest.begin(),
                           rest.begin() + static_cast<std::ptrdiff_t>(take));
                contentLeft_ -= take;
                pos += take;
                if (contentLeft_ > 0) break;
                state_ = State::Padding;
                if (paddingLeft_ == 0 && endFrame()) return Step{pos, true};
                break;
            }
            case State::Padding: {
                const std::size_t take = std::min(paddingLeft_, rest.size());
                paddingLeft_ -= take;
                pos += take;
                if (paddingLeft_ == 0 && endFrame()) return Step{pos, true};
                break;
            }
            case State::Plain:
                out.insert(out.end(), rest.begin(), rest.end());
                pos = in.size();
                break;
            case State::Direct:
                return makeError("vision: downlink data after the switch to raw");
        }
    }
    return Step{pos, false};
}

}  // namespace tarvik::vision

// Takes Vision frames off the decrypted downlink: the uuid once, then frames until one says
// end (plain bytes follow) or direct (raw TCP follows the record that completed it).
#pragma once

#include <cstddef>
#include <span>

#include "common/error.h"
#include "proxy/vision/frame.h"

namespace tarvik::vision {

class FrameParser {
  public:
    explicit FrameParser(const Uuid& uuid) : uuid_(uuid) {}

    struct Step {
        std::size_t consumed = 0;  // bytes of the input used; all of it unless directDone
        bool directDone = false;   // a direct frame ended right at `consumed`
    };
    // Appends the payload in `in` to out. Stops after a direct frame, leaving the rest.
    Result<Step> parse(std::span<const uint8_t> in, Bytes& out);

    // Frames are over (end, direct, or a stream that never started with the uuid).
    bool done() const { return state_ == State::Plain || state_ == State::Direct; }
    bool direct() const { return state_ == State::Direct; }

  private:
    enum class State { Uuid, Header, Content, Padding, Plain, Direct };
    bool endFrame();  // moves past the finished frame; true for direct

    Uuid uuid_;
    State state_ = State::Uuid;
    uint8_t head_[kUuidSize] = {};
    std::size_t headLen_ = 0;
    Command command_ = Command::Continue;
    std::size_t contentLeft_ = 0;
    std::size_t paddingLeft_ = 0;
};

}  // namespace tarvik::vision

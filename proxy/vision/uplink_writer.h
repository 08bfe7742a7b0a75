// The sending side of Vision: pads the first writes of a connection into frames and decides
// when padding ends, and whether this direction then leaves the outer TLS for raw TCP.
// The server looks for the uuid only in the first read after the request header, so the
// header and the first output go out in one TLS write (one record). XUDP never sends the
// empty camouflage frame: its header goes alone until the first datagram.
#pragma once

#include <cstddef>
#include <span>

#include "proxy/vision/frame.h"
#include "proxy/vision/traffic.h"

namespace tarvik::vision {

class UplinkWriter {
  public:
    enum class Mode {
        Padding,  // writes go through write()
        Plain,    // padding is over: send bytes unframed inside the outer TLS
        Raw,      // a direct frame went out: once it is flushed, send bytes on the socket itself
    };

    // The uuid is the one in the request header; state is shared with the connection's reader.
    UplinkWriter(const Uuid& uuid, TrafficState& state, PaddingSeed seed = {},
                 Rng rng = defaultRng());

    struct Output {
        Bytes tls;                 // for the outer TLS, in as few records as possible
        bool switchToRaw = false;  // flush `tls` to the socket completely, then go raw
    };
    // Frames one application write; an empty write gives the empty camouflage frame. Once
    // mode() is no longer Padding the bytes come back unframed (callers can skip the copy).
    Output write(std::span<const uint8_t> data);

    Mode mode() const { return mode_; }

  private:
    void frame(Bytes& out, Command command, std::span<const uint8_t> chunk, bool longPadding);

    Uuid uuid_;
    TrafficState& state_;
    PaddingSeed seed_;
    Rng rng_;
    Mode mode_ = Mode::Padding;
    bool uuidSent_ = false;
};

// Cuts a write into frame-sized pieces, at a TLS record start where one is near the limit.
std::vector<std::span<const uint8_t>> splitForFrames(std::span<const uint8_t> data);

}  // namespace tarvik::vision

// The receiving side of Vision on the client: takes the VLESS response header and the padded
// frames off the outer TLS, and after a direct frame passes the TCP stream through raw,
// starting with the bytes that were already buffered but not yet decrypted.
#pragma once

#include <cstddef>
#include <span>

#include "common/error.h"
#include "proxy/vision/frame_parser.h"
#include "proxy/vision/outer_tls.h"
#include "proxy/vision/raw_tail.h"
#include "proxy/vision/traffic.h"

namespace tarvik::vision {

class DownlinkReader {
  public:
    // uuid: the one the request carried. The reader inspects the downlink into state.
    DownlinkReader(const Uuid& uuid, TrafficState& state, OuterTls& outer,
                   bool withResponseHeader = true);

    // Bytes from the socket, in order; then endOfStream() at its end.
    void feed(std::span<const uint8_t> bytes);
    // Until the switch, feed() only passes the bytes to the outer TLS: a caller that owns that
    // connection may have the socket read into it directly instead.
    bool feedsOuter() const { return !raw_; }
    void endOfStream() { eof_ = true; }

    enum class Event { NeedMore, Data, Eof };
    // Appends application bytes to out. Data means something was appended: call again until
    // NeedMore (feed more) or Eof (everything was delivered).
    Result<Event> read(Bytes& out);

    bool raw() const { return raw_; }
    // A record shaped like the outer close_notify is held back after the switch, waiting for
    // either more bytes (it was the destination's) or the end of the stream (it is checked).
    // The caller lets it through with flushTail() if neither comes within a short while.
    bool holdingTail() const { return raw_ && tail_.holdingCandidate(); }
    void flushTail();
    // The record held back while holdingTail(); dropTail() forgets it (it was the server's
    // outer alert) and everything after it.
    std::span<const uint8_t> heldTail() const { return tail_.candidate(); }
    void dropTail() {
        tail_.dropCandidate();
        droppedOuterClose_ = true;
    }
    // Raw, and every byte fed so far was handed out: the caller may take the rest of the
    // stream off the socket itself (it then owns the trailing-alert check).
    bool rawSettled() const { return raw_ && !eof_ && pending_.empty() && tail_.empty(); }
    const RawTail& rawTail() const { return tail_; }
    // The server's outer close_notify came after the switch and was dropped.
    bool droppedOuterClose() const { return droppedOuterClose_; }

  private:
    Status onRecord(std::span<const uint8_t> data, Bytes& out);
    void switchToRaw(std::span<const uint8_t> leftover);

    FrameParser parser_;
    TrafficState& state_;
    OuterTls& outer_;
    bool needResponse_;
    Bytes response_;  // the response header while incomplete
    RawTail tail_;
    Bytes pending_;  // raw bytes ready for the application
    bool raw_ = false;
    bool eof_ = false;
    bool outerClosed_ = false;
    bool tailDone_ = false;
    bool droppedOuterClose_ = false;
};

}  // namespace tarvik::vision

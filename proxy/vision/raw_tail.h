// The raw downlink after a direct switch is the destination's TLS records, but a server may
// still append its outer close_notify when it closes. This follows the record boundaries and
// holds back a record shaped like that alert so it can be checked before it reaches the
// application.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "proxy/tls/record.h"

namespace tarvik::vision {

class RawTail {
  public:
    // An encrypted TLS 1.3 alert: header 17 03 03 00 13, then 2 + 1 + 16 bytes.
    static constexpr std::size_t kAlertRecordSize = tls::kEncryptedAlertSize;

    // Appends to out what can go to the application now.
    void push(std::span<const uint8_t> in, std::vector<uint8_t>& out);

    // A whole alert-sized record with nothing after it yet.
    bool holdingCandidate() const { return held_.size() == kAlertRecordSize; }
    // Nothing held back: every byte pushed so far was let through.
    bool empty() const { return header_.empty() && held_.empty(); }
    // Where the stream stands, for a caller that goes on following it: body bytes of the
    // current record still to come, and whether the stream stopped looking like records.
    std::size_t bodyLeft() const { return bodyLeft_; }
    bool blind() const { return blind_; }
    std::span<const uint8_t> candidate() const { return held_; }
    // Lets a whole candidate through after all (it was not the outer alert).
    std::vector<uint8_t> releaseCandidate();
    // At the end of the stream: whatever is still held back, in order.
    std::vector<uint8_t> finish();
    // Forgets the candidate, which was the outer alert; later bytes are dropped.
    void dropCandidate();

  private:
    std::vector<uint8_t> header_;  // a record header still incomplete
    std::vector<uint8_t> held_;    // a candidate record, whole or in part
    std::size_t bodyLeft_ = 0;     // of the record being passed through
    bool blind_ = false;           // the stream stopped looking like TLS records
    bool closed_ = false;
};

}  // namespace tarvik::vision

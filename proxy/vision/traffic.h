// What a Vision connection knows about the inner traffic: both directions feed the same
// state (the writer the uplink, the reader the downlink) and both act on it. Not locked: the
// reader and the writer of one connection run on one executor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvik::vision {

struct TrafficState {
    int filterLeft = 8;           // buffers still inspected, over both directions
    bool isTls = false;           // an inner ClientHello or ServerHello went by
    bool isTls12OrAbove = false;  // an inner ServerHello went by
    bool isTls13 = false;         // that ServerHello selected TLS 1.3
    bool enableDirect = false;    // TLS 1.3 with a suite worth leaving in raw TCP
    uint16_t cipher = 0;          // the ServerHello's suite, 0 if unseen

    // A ServerHello split over buffers: its bytes so far and how many are still to come.
    std::vector<uint8_t> serverHello;
    std::size_t serverHelloLeft = 0;
};

// Looks at one buffer of inner traffic (either direction) while the counter lasts.
void inspect(TrafficState& state, std::span<const uint8_t> buffer);

// True when data is one or more whole TLS application-data records and nothing else.
bool isWholeAppDataRecords(std::span<const uint8_t> data);

}  // namespace tarvik::vision

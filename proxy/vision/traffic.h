// What a Vision connection knows about the inner traffic: both directions feed the same
// state (the writer the uplink, the reader the downlink) and both act on it. Not locked: the
// reader and the writer of one connection run on one executor.
//
// Reads do not keep the sender's write boundaries: a hello may come in many pieces, cut
// anywhere (inside the record header too), and the other direction may interleave. Each
// direction therefore keeps its own partial hello, and only a buffer that starts something
// new counts against the filter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvik::vision {

enum class Direction { Uplink, Downlink };

struct TrafficState {
    int filterLeft = 8;           // new buffers still inspected, over both directions
    bool isTls = false;           // an inner ClientHello or ServerHello went by
    bool isTls12OrAbove = false;  // an inner ServerHello went by
    bool isTls13 = false;         // that ServerHello selected TLS 1.3
    bool enableDirect = false;    // TLS 1.3 with a suite worth leaving in raw TCP
    uint16_t cipher = 0;          // the ServerHello's suite, 0 if unseen

    // One direction's hello in progress.
    struct Stream {
        std::vector<uint8_t> head;   // a start too short to classify (under 6 bytes)
        std::size_t helloLeft = 0;   // bytes of a hello record still to come
        bool serverHello = false;    // that record is a ServerHello, kept in `hello`
        std::vector<uint8_t> hello;  // the ServerHello's bytes so far
    };
    std::array<Stream, 2> streams;
};

// Looks at one buffer of inner traffic in one direction while the filter lasts; the rest of
// a ServerHello that began before the filter ran out is still taken.
void inspect(TrafficState& state, std::span<const uint8_t> buffer, Direction from);

// The longest prefix of the next uplink bytes that ends where an inner record ends (all of
// them when they do not look like records). The rest of a ClientHello still on its way counts
// as part of its record: a hello cut across reads does not throw the record walk off.
std::size_t uplinkRecordsPrefix(const TrafficState& state, std::span<const uint8_t> data);

// True when data is one or more whole TLS application-data records and nothing else.
bool isWholeAppDataRecords(std::span<const uint8_t> data);

// Where the application data of a write starts when the write is whole records ending in
// application-data records behind other records, as when a read joins the client's last
// handshake flight and its first request: 0 when the write is application data only or is
// not whole records, else the offset of the application data. The first application-data
// record after a ChangeCipherSpec counts with the handshake (TLS 1.3 encrypts the client's
// Finished).
std::size_t appDataStart(std::span<const uint8_t> data);

}  // namespace tarvik::vision

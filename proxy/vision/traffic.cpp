#include "proxy/vision/traffic.h"

#include <algorithm>

#include "proxy/tls/record.h"

namespace tarvik::vision {

namespace {

// supported_versions holding just TLS 1.3, as a server writes it.
constexpr std::array<uint8_t, 6> kTls13Extension = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
// Record header and handshake type: what it takes to tell a hello.
constexpr std::size_t kHelloStart = tls::kRecordHeaderSize + 1;
// Record header (5), handshake header (4), version (2), random (32), session id length.
constexpr std::size_t kSessionIdLengthAt = 43;
constexpr std::size_t kMinServerHelloForCipher = 79;
constexpr uint8_t kHandshake = 0x16;
constexpr uint8_t kChangeCipherSpec = 0x14;
constexpr uint8_t kApplicationData = 0x17;

uint16_t serverHelloCipher(const std::vector<uint8_t>& hello) {
    if (hello.size() < kMinServerHelloForCipher) return 0;
    const std::size_t at = kSessionIdLengthAt + 1 + hello[kSessionIdLengthAt];
    if (at + 2 > hello.size()) return 0;
    return loadBe16(&hello[at]);
}

std::size_t index(Direction d) {
    return d == Direction::Uplink ? 0 : 1;
}

// Fewer than kHelloStart bytes that a handshake record could still begin with.
bool couldStartHello(std::span<const uint8_t> b) {
    return b[0] == kHandshake && (b.size() < 2 || b[1] == 0x03);
}

// The record ends here or was found to be TLS 1.3: decided either way, filtering is over.
void decideServerHello(TrafficState& s, TrafficState::Stream& st) {
    const bool tls13 = std::search(st.hello.begin(), st.hello.end(), kTls13Extension.begin(),
                                   kTls13Extension.end()) != st.hello.end();
    if (!tls13 && st.helloLeft > 0) return;
    if (tls13) {
        s.isTls13 = true;
        s.cipher = serverHelloCipher(st.hello);
        // 0x1305 (CCM_8) and unknown suites stay inside the outer TLS.
        s.enableDirect = s.cipher >= 0x1301 && s.cipher <= 0x1304;
    }
    s.filterLeft = 0;
    s.streams = {};
}

}  // namespace

void inspect(TrafficState& s, std::span<const uint8_t> b, Direction from) {
    if (b.empty()) return;
    TrafficState::Stream& st = s.streams[index(from)];

    // The rest of a hello that began in an earlier buffer: part of that one, not a new one.
    if (st.helloLeft > 0) {
        const std::size_t take = std::min(st.helloLeft, b.size());
        st.helloLeft -= take;
        if (st.serverHello) {
            st.hello.insert(st.hello.end(), b.begin(),
                            b.begin() + static_cast<std::ptrdiff_t>(take));
            decideServerHello(s, st);
        }
        return;
    }
    if (s.filterLeft <= 0) return;

    // A start too short to tell waits for this direction's next bytes.
    std::vector<uint8_t> joined;
    if (!st.head.empty()) {
        joined = std::move(st.head);
        st.head.clear();
        joined.insert(joined.end(), b.begin(), b.end());
        b = joined;
    }
    if (b.size() < kHelloStart && couldStartHello(b)) {
        st.head.assign(b.begin(), b.end());
        return;
    }

    --s.filterLeft;
    if (b.size() < kHelloStart) return;
    const tls::RecordHeader header = tls::readRecordHeader(b.data());
    if (header.type != kHandshake || header.version >> 8 != 0x03) return;
    const std::size_t record = tls::kRecordHeaderSize + header.length;
    const std::size_t have = std::min(record, b.size());
    if (header.version == tls::kTls12Version && b[5] == 0x02) {
        s.isTls = s.isTls12OrAbove = true;
        st.serverHello = true;
        st.hello.assign(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(have));
        st.helloLeft = record - have;
        decideServerHello(s, st);
    } else if (b[5] == 0x01) {
        s.isTls = true;
        st.serverHello = false;
        st.helloLeft = record - have;
    }
}

std::size_t uplinkRecordsPrefix(const TrafficState& s, std::span<const uint8_t> data) {
    const std::size_t open = std::min(s.streams[index(Direction::Uplink)].helloLeft, data.size());
    return open + tls::wholeRecordsPrefix(data.subspan(open));
}

bool isWholeAppDataRecords(std::span<const uint8_t> d) {
    if (d.empty()) return false;
    while (!d.empty()) {
        if (d.size() < tls::kRecordHeaderSize || !tls::beginsAppDataRecord(d.data())) return false;
        const std::size_t len = tls::readRecordHeader(d.data()).length;
        if (d.size() < tls::kRecordHeaderSize + len) return false;
        d = d.subspan(tls::kRecordHeaderSize + len);
    }
    return true;
}

std::size_t appDataStart(std::span<const uint8_t> d) {
    // The last run of application-data records: where its first and second records start.
    std::size_t run = 0, second = 0;
    bool inRun = false, afterCcs = false;
    uint8_t previous = 0;
    for (std::size_t at = 0; at < d.size();) {
        const auto len = tls::recordBodyLength(d.subspan(at));
        if (!len || d.size() - at - tls::kRecordHeaderSize < *len) return 0;
        if (d[at] != kApplicationData) {
            inRun = false;
        } else if (!inRun) {
            inRun = true;
            run = at;
            second = 0;
            afterCcs = previous == kChangeCipherSpec;
        } else if (second == 0) {
            second = at;
        }
        previous = d[at];
        at += tls::kRecordHeaderSize + *len;
    }
    if (!inRun || run == 0) return 0;  // no application data at the end, or nothing else
    // Behind a ChangeCipherSpec the first record is the handshake's Finished: 0 when it ends
    // the write.
    return afterCcs ? second : run;
}

}  // namespace tarvik::vision

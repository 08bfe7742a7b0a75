// TLS records seen from outside, without keys: the 5-byte header (type, version, length) and
// the framing the record layer and the Vision relays follow.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/bytes.h"

namespace tarvik::tls {

inline constexpr std::size_t kRecordHeaderSize = 5;
inline constexpr uint8_t kAppDataType = 0x17;
inline constexpr uint16_t kTls12Version = 0x0303;    // what TLS 1.3 records carry too
inline constexpr std::size_t kMaxPlaintext = 16384;  // content bytes per record
inline constexpr std::size_t kMaxInnerPlaintext = kMaxPlaintext + 1;  // content ‖ type
inline constexpr std::size_t kMaxCiphertext = kMaxPlaintext + 256;

// An encrypted TLS 1.3 alert (2 bytes of alert, 1 of type, 16 of tag): how a close_notify
// looks on the wire.
inline constexpr std::array<uint8_t, kRecordHeaderSize> kEncryptedAlertHeader = {0x17, 0x03, 0x03,
                                                                                 0x00, 0x13};
inline constexpr std::size_t kEncryptedAlertSize = kRecordHeaderSize + 0x13;

// The three fields of a record header, as they stand.
struct RecordHeader {
    uint8_t type;
    uint16_t version;  // legacy_record_version: 0x0301 to 0x0303 from real peers
    uint16_t length;   // body bytes that follow the header
};

// Reads the header at h, which the caller has made sure holds kRecordHeaderSize bytes.
constexpr RecordHeader readRecordHeader(const uint8_t* h) {
    return {h[0], loadBe16(h + 1), loadBe16(h + 3)};
}

// Whether the bytes at p begin an application-data record of TLS 1.2 and later (type and
// version only: the caller has made sure of 3 bytes).
constexpr bool beginsAppDataRecord(const uint8_t* p) {
    return p[0] == kAppDataType && loadBe16(p + 1) == kTls12Version;
}

// The body length a record header announces; nothing when the bytes cannot begin a record.
inline std::optional<std::size_t> recordBodyLength(std::span<const uint8_t> header) {
    if (header.size() < kRecordHeaderSize) return std::nullopt;
    const RecordHeader h = readRecordHeader(header.data());
    if (h.type < 0x14 || h.type > 0x17 || h.version >> 8 != 0x03 || h.length > kMaxCiphertext)
        return std::nullopt;
    return h.length;
}

inline bool isEncryptedAlertHeader(std::span<const uint8_t> header) {
    return header.size() >= kRecordHeaderSize &&
           std::equal(kEncryptedAlertHeader.begin(), kEncryptedAlertHeader.end(), header.begin());
}

// The longest prefix of data made of whole records; all of it when it does not look like
// records.
inline std::size_t wholeRecordsPrefix(std::span<const uint8_t> data) {
    std::size_t at = 0;
    while (data.size() - at >= kRecordHeaderSize) {
        const auto len = recordBodyLength(data.subspan(at));
        if (!len) return data.size();
        const std::size_t next = at + kRecordHeaderSize + *len;
        if (next > data.size()) break;
        at = next;
    }
    return at;
}

}  // namespace tarvik::tls

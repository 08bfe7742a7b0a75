// The TLS 1.3 record layer, one direction per object. The reader decrypts exactly one record
// per call so that whatever follows can be handed over still encrypted.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "common/error.h"
#include "proxy/tls/aead.h"
#include "proxy/tls/bytes.h"
#include "proxy/tls/key_schedule.h"

namespace tarvik::tls {

enum class ContentType : uint8_t {
    ChangeCipherSpec = 20,
    Alert = 21,
    Handshake = 22,
    ApplicationData = 23,
};

inline constexpr std::size_t kRecordHeaderSize = 5;
inline constexpr std::size_t kMaxPlaintext = 16384;                   // content bytes per record
inline constexpr std::size_t kMaxInnerPlaintext = kMaxPlaintext + 1;  // content ‖ type
inline constexpr std::size_t kMaxCiphertext = kMaxPlaintext + 256;

// ---- records seen from outside, without keys: the framing the Vision relays follow ----

// An encrypted TLS 1.3 alert (2 bytes of alert, 1 of type, 16 of tag): how a close_notify
// looks on the wire.
inline constexpr std::array<uint8_t, kRecordHeaderSize> kEncryptedAlertHeader = {0x17, 0x03, 0x03,
                                                                                 0x00, 0x13};
inline constexpr std::size_t kEncryptedAlertSize = kRecordHeaderSize + 0x13;

// The body length a record header announces; nothing when the bytes cannot begin a record.
inline std::optional<std::size_t> recordBodyLength(std::span<const uint8_t> header) {
    if (header.size() < kRecordHeaderSize) return std::nullopt;
    const std::size_t len = std::size_t{header[3]} << 8 | header[4];
    if (header[0] < 0x14 || header[0] > 0x17 || header[1] != 0x03 || len > kMaxCiphertext)
        return std::nullopt;
    return len;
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

// Key, IV and sequence number of one direction.
class RecordProtection {
  public:
    static Result<RecordProtection> create(const CipherSuite& suite,
                                           std::span<const uint8_t> secret);
    std::array<uint8_t, kAeadNonceSize> nextNonce();
    // The nonce nextNonce() would give, without using it up.
    std::array<uint8_t, kAeadNonceSize> peekNonce() const;
    const Aead& aead() const { return aead_; }

  private:
    explicit RecordProtection(Aead aead) : aead_(std::move(aead)) {}
    Aead aead_;
    std::array<uint8_t, kAeadNonceSize> iv_{};
    uint64_t seq_ = 0;
};

struct Record {
    ContentType type;
    std::span<const uint8_t> payload;  // valid until the next call on the reader
    bool protectedRecord;              // arrived encrypted
};

class RecordReader {
  public:
    void feed(std::span<const uint8_t> bytes);
    // Switches to decrypting with this traffic secret from the next record on.
    Status setKey(const CipherSuite& suite, std::span<const uint8_t> secret);

    // The next record, nullopt when it is not complete yet.
    Result<std::optional<Record>> next();

    // Bytes received but not yet taken as records (still encrypted); the reader is empty after.
    Bytes takeBuffered();
    std::size_t buffered() const { return buf_.size() - pos_; }

    // Whether one whole record would decrypt as the peer's close_notify next; the reader is
    // left as it was either way.
    bool wouldBeCloseNotify(std::span<const uint8_t> record) const;

  private:
    Bytes buf_;
    std::size_t pos_ = 0;
    std::optional<RecordProtection> key_;
};

class RecordWriter {
  public:
    Status setKey(const CipherSuite& suite, std::span<const uint8_t> secret);
    bool keyed() const { return key_.has_value(); }

    // Appends records carrying data to out, split at the content limit. Without a key the
    // records are plaintext with the given legacy version; an empty data gives no record.
    Status write(ContentType type, std::span<const uint8_t> data, Bytes& out,
                 uint16_t legacyVersion = 0x0303);

  private:
    std::optional<RecordProtection> key_;
};

}  // namespace tarvik::tls

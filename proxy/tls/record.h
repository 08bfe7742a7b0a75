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

#include "common/bytes.h"
#include "common/error.h"
#include "proxy/tls/aead.h"
#include "proxy/tls/key_schedule.h"
#include "proxy/tls/record_header.h"

namespace tarvik::tls {

enum class ContentType : uint8_t {
    ChangeCipherSpec = 20,
    Alert = 21,
    Handshake = 22,
    ApplicationData = 23,
};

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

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
#include "proxy/tls/receive_buffer.h"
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
    void feed(std::span<const uint8_t> bytes) { buf_.append(bytes); }
    // Room for at least `want` more bytes from the socket, read there directly; received(n)
    // then takes the n bytes read.
    std::span<uint8_t> receiveSpace(std::size_t want) { return buf_.space(want); }
    void received(std::size_t n) { buf_.received(n); }
    // Switches to decrypting with this traffic secret from the next record on.
    Status setKey(const CipherSuite& suite, std::span<const uint8_t> secret);

    // The next record, nullopt when it is not complete yet. Encrypted records are opened in
    // place; with `sink`, application data is opened straight onto the end of it instead
    // (the payload then lies there), so it need not be copied out afterwards.
    Result<std::optional<Record>> next(Bytes* sink = nullptr);

    // Bytes received but not yet taken as records (still encrypted); the reader is empty after.
    Bytes takeBuffered();
    std::size_t buffered() const { return buf_.size(); }

    // Whether one whole record would decrypt as the peer's close_notify next; the reader is
    // left as it was either way.
    bool wouldBeCloseNotify(std::span<const uint8_t> record) const;

  private:
    Result<std::optional<Record>> open(uint8_t* header, uint8_t* body, std::size_t len,
                                       Bytes* sink);

    ReceiveBuffer buf_;
    std::optional<RecordProtection> key_;
};

// Bytes on the wire of the records that carry n bytes of content under a key: full records of
// kMaxPlaintext and one shorter one, each with its header, content type and tag.
constexpr std::size_t sealedSize(std::size_t n) {
    const std::size_t records = (n + kMaxPlaintext - 1) / kMaxPlaintext;
    return n + records * (kRecordHeaderSize + 1 + kAeadTagSize);
}

class RecordWriter {
  public:
    Status setKey(const CipherSuite& suite, std::span<const uint8_t> secret);
    bool keyed() const { return key_.has_value(); }

    // Appends records carrying data to out, split at the content limit. Without a key the
    // records are plaintext with the given legacy version; an empty data gives no record.
    Status write(ContentType type, std::span<const uint8_t> data, Bytes& out,
                 uint16_t legacyVersion = 0x0303);
    // Seals data (not empty) into records in `wire`, which holds exactly sealedSize(data.size())
    // bytes: each record is encrypted from data straight into place behind its header, so
    // several records leave in one write without a copy of the data. Needs a key.
    Status seal(ContentType type, std::span<const uint8_t> data, std::span<uint8_t> wire);

  private:
    std::optional<RecordProtection> key_;
};

}  // namespace tarvik::tls

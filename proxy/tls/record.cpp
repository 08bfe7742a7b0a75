#include "proxy/tls/record.h"

#include <algorithm>
#include <string>

namespace tarvik::tls {

Result<RecordProtection> RecordProtection::create(const CipherSuite& suite,
                                                  std::span<const uint8_t> secret) {
    TrafficKeys keys = trafficKeys(suite, secret);
    auto aead = Aead::create(suite.aead, keys.key);
    if (!aead) return aead.error();
    RecordProtection p(std::move(aead.value()));
    std::copy(keys.iv.data(), keys.iv.data() + kAeadNonceSize, p.iv_.begin());
    return p;
}

// XORs the big-endian record number into the last eight IV bytes: for number 0x0102 the last byte
// changes by 0x02 and the one before by 0x01. It must run exactly once per protected record, or
// the count drifts from the peer's and nothing decrypts any more.
std::array<uint8_t, kAeadNonceSize> RecordProtection::nextNonce() {
    auto nonce = iv_;
    for (std::size_t i = 0; i < 8; ++i)
        nonce[kAeadNonceSize - 1 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
    ++seq_;
    return nonce;
}

// Leaves the count alone, so a trial decryption does not disturb the nonce next() will use.
std::array<uint8_t, kAeadNonceSize> RecordProtection::peekNonce() const {
    auto nonce = iv_;
    for (std::size_t i = 0; i < 8; ++i)
        nonce[kAeadNonceSize - 1 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
    return nonce;
}

bool RecordReader::wouldBeCloseNotify(std::span<const uint8_t> record) const {
    // An encrypted alert: level, description and the content type, then the tag.
    constexpr std::size_t kBody = 2 + 1 + kAeadTagSize;
    // With a 16-byte tag this accepts exactly 24 bytes, so an alert with padding does not match.
    if (!key_ || record.size() != kRecordHeaderSize + kBody) return false;
    if (record[0] != static_cast<uint8_t>(ContentType::ApplicationData) || record[1] != 0x03 ||
        record[3] != 0 || record[4] != kBody)
        return false;
    // Decrypts into a scratch array, leaving the caller's record as it was.
    std::array<uint8_t, kBody> plain{};
    if (!key_->aead().open(key_->peekNonce(), record.first(kRecordHeaderSize),
                           record.subspan(kRecordHeaderSize), plain.data()))
        return false;
    // Any nonzero level passes; description 0 is close_notify.
    return plain[0] != 0 && plain[1] == 0 && plain[2] == static_cast<uint8_t>(ContentType::Alert);
}

Status RecordReader::setKey(const CipherSuite& suite, std::span<const uint8_t> secret) {
    auto p = RecordProtection::create(suite, secret);
    if (!p) return p.error();
    // Reached only when the new key was built, so a failure leaves the previous one in force.
    key_.emplace(std::move(p.value()));
    return std::nullopt;
}

Result<std::optional<Record>> RecordReader::next(Bytes* sink) {
    if (buf_.size() < kRecordHeaderSize) return std::optional<Record>{};
    uint8_t* h = buf_.pending().data();
    const RecordHeader header = readRecordHeader(h);
    const uint8_t type = header.type;
    const std::size_t len = header.length;
    if (type < 20 || type > 23)
        return makeError("tls: unknown record type " + std::to_string(type));
    if (header.version >> 8 != 0x03)
        return makeError("tls: record with version " + std::to_string(header.version >> 8) + "." +
                         std::to_string(header.version & 0xff));
    const bool encrypted = key_ && type == static_cast<uint8_t>(ContentType::ApplicationData);
    if (len > (encrypted ? kMaxCiphertext : kMaxPlaintext))
        return makeError("tls: record of " + std::to_string(len) + " bytes is over the limit");
    if (len == 0 && !encrypted) return makeError("tls: empty plaintext record");
    if (buf_.size() < kRecordHeaderSize + len) return std::optional<Record>{};

    uint8_t* body = h + kRecordHeaderSize;
    // The record's bytes are consumed either way; they stay where they are until the next
    // call, which is as long as a record's payload is valid.
    buf_.consume(kRecordHeaderSize + len);
    if (!encrypted) {
        if (!key_ && type == static_cast<uint8_t>(ContentType::ApplicationData))
            return makeError("tls: application data before the keys");
        return std::optional<Record>{Record{static_cast<ContentType>(type), {body, len}, false}};
    }
    return open(h, body, len, sink);
}

Result<std::optional<Record>> RecordReader::open(uint8_t* h, uint8_t* body, std::size_t len,
                                                 Bytes* sink) {
    if (len < kAeadTagSize + 1) return makeError("tls: encrypted record too short");
    const std::size_t plainLen = len - kAeadTagSize;
    const std::size_t at = sink ? sink->size() : 0;
    if (sink) sink->resize(at + plainLen);
    uint8_t* plain = sink ? sink->data() + at : body;
    const auto nonce = key_->nextNonce();
    if (!key_->aead().open(nonce, std::span<const uint8_t>(h, kRecordHeaderSize), {body, len},
                           plain)) {
        if (sink) sink->resize(at);
        return makeError("tls: record failed authentication (bad record mac)");
    }
    std::size_t n = plainLen;
    while (n > 0 && plain[n - 1] == 0) --n;  // strip the zero padding
    const uint8_t inner = n > 0 ? plain[n - 1] : 0;
    if (n > 0) --n;
    if (inner == static_cast<uint8_t>(ContentType::ApplicationData) || !sink) {
        if (sink) sink->resize(at + n);
    } else {
        // Not application data: back where it came from, and the sink as it was.
        std::copy(plain, plain + n, body);
        sink->resize(at);
        plain = body;
    }
    if (inner == 0) return makeError("tls: encrypted record without a content type");
    if (n > kMaxPlaintext) return makeError("tls: record content over the limit");
    if (inner < 21 || inner > 23)
        return makeError("tls: unexpected inner content type " + std::to_string(inner));
    return std::optional<Record>{Record{static_cast<ContentType>(inner), {plain, n}, true}};
}

Bytes RecordReader::takeBuffered() {
    const auto rest = buf_.pending();
    Bytes out(rest.begin(), rest.end());
    buf_.clear();
    return out;
}

Status RecordWriter::setKey(const CipherSuite& suite, std::span<const uint8_t> secret) {
    auto p = RecordProtection::create(suite, secret);
    if (!p) return p.error();
    key_.emplace(std::move(p.value()));
    return std::nullopt;
}

Status RecordWriter::write(ContentType type, std::span<const uint8_t> data, Bytes& out,
                           uint16_t legacyVersion) {
    if (data.empty()) return std::nullopt;
    const std::size_t at = out.size();
    if (key_) {
        out.resize(at + sealedSize(data.size()));
        if (auto err = seal(type, data, std::span<uint8_t>(out).subspan(at))) {
            out.resize(at);
            return err;
        }
        return std::nullopt;
    }
    ByteWriter w(out);
    do {
        const std::size_t chunk = std::min(data.size(), kMaxPlaintext);
        w.u8(static_cast<uint8_t>(type));
        w.u16(legacyVersion);
        w.u16(static_cast<uint16_t>(chunk));
        w.bytes(data.first(chunk));
        data = data.subspan(chunk);
    } while (!data.empty());
    return std::nullopt;
}

Status RecordWriter::seal(ContentType type, std::span<const uint8_t> data,
                          std::span<uint8_t> wire) {
    if (!key_) return makeError("tls: sealing without a key");
    if (data.empty() || wire.size() != sealedSize(data.size()))
        return makeError("tls: sealing into a buffer of the wrong size");
    const uint8_t innerType = static_cast<uint8_t>(type);
    uint8_t* h = wire.data();
    while (!data.empty()) {
        const std::size_t chunk = std::min(data.size(), kMaxPlaintext);
        const std::size_t ctLen = chunk + 1 + kAeadTagSize;
        h[0] = static_cast<uint8_t>(ContentType::ApplicationData);
        storeBe16(h + 1, kTls12Version);
        storeBe16(h + 3, static_cast<uint16_t>(ctLen));
        const auto nonce = key_->nextNonce();
        if (auto err = key_->aead().seal(nonce, std::span<const uint8_t>(h, kRecordHeaderSize),
                                         data.first(chunk), h + kRecordHeaderSize, {&innerType, 1}))
            return err;
        data = data.subspan(chunk);
        h += kRecordHeaderSize + ctLen;
    }
    return std::nullopt;
}

}  // namespace tarvik::tls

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

std::array<uint8_t, kAeadNonceSize> RecordProtection::nextNonce() {
    auto nonce = iv_;
    for (std::size_t i = 0; i < 8; ++i)
        nonce[kAeadNonceSize - 1 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
    ++seq_;
    return nonce;
}

std::array<uint8_t, kAeadNonceSize> RecordProtection::peekNonce() const {
    auto nonce = iv_;
    for (std::size_t i = 0; i < 8; ++i)
        nonce[kAeadNonceSize - 1 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
    return nonce;
}

bool RecordReader::wouldBeCloseNotify(std::span<const uint8_t> record) const {
    // An encrypted alert: level, description and the content type, then the tag.
    constexpr std::size_t kBody = 2 + 1 + kAeadTagSize;
    if (!key_ || record.size() != kRecordHeaderSize + kBody) return false;
    if (record[0] != static_cast<uint8_t>(ContentType::ApplicationData) || record[1] != 0x03 ||
        record[3] != 0 || record[4] != kBody)
        return false;
    std::array<uint8_t, kBody> plain{};
    if (!key_->aead().open(key_->peekNonce(), record.first(kRecordHeaderSize),
                           record.subspan(kRecordHeaderSize), plain.data()))
        return false;
    return plain[0] != 0 && plain[1] == 0 && plain[2] == static_cast<uint8_t>(ContentType::Alert);
}

void RecordReader::feed(std::span<const uint8_t> bytes) {
    // Drop what was consumed before growing, so the buffer stays about one record plus input.
    if (pos_ > 0 && (pos_ == buf_.size() || pos_ >= buf_.size() / 2)) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ = 0;
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

Status RecordReader::setKey(const CipherSuite& suite, std::span<const uint8_t> secret) {
    auto p = RecordProtection::create(suite, secret);
    if (!p) return p.error();
    key_.emplace(std::move(p.value()));
    return std::nullopt;
}

Result<std::optional<Record>> RecordReader::next() {
    if (buffered() < kRecordHeaderSize) return std::optional<Record>{};
    uint8_t* h = buf_.data() + pos_;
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
    if (buffered() < kRecordHeaderSize + len) return std::optional<Record>{};

    uint8_t* body = h + kRecordHeaderSize;
    pos_ += kRecordHeaderSize + len;
    if (!encrypted) {
        if (!key_ && type == static_cast<uint8_t>(ContentType::ApplicationData))
            return makeError("tls: application data before the keys");
        return std::optional<Record>{Record{static_cast<ContentType>(type), {body, len}, false}};
    }

    if (len < kAeadTagSize + 1) return makeError("tls: encrypted record too short");
    const auto nonce = key_->nextNonce();
    // Decrypted in place: the record's bytes are consumed either way.
    if (!key_->aead().open(nonce, std::span<const uint8_t>(h, kRecordHeaderSize), {body, len},
                           body))
        return makeError("tls: record failed authentication (bad record mac)");
    std::size_t n = len - kAeadTagSize;
    while (n > 0 && body[n - 1] == 0) --n;  // strip the zero padding
    if (n == 0) return makeError("tls: encrypted record without a content type");
    const uint8_t inner = body[n - 1];
    --n;
    if (n > kMaxPlaintext) return makeError("tls: record content over the limit");
    if (inner < 21 || inner > 23)
        return makeError("tls: unexpected inner content type " + std::to_string(inner));
    return std::optional<Record>{Record{static_cast<ContentType>(inner), {body, n}, true}};
}

Bytes RecordReader::takeBuffered() {
    Bytes out(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.end());
    buf_.clear();
    pos_ = 0;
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
    do {
        const std::size_t chunk = std::min(data.size(), kMaxPlaintext);
        const auto part = data.first(chunk);
        data = data.subspan(chunk);
        const std::size_t at = out.size();
        if (!key_) {
            ByteWriter w(out);
            w.u8(static_cast<uint8_t>(type));
            w.u16(legacyVersion);
            w.u16(static_cast<uint16_t>(chunk));
            w.bytes(part);
            continue;
        }
        const std::size_t ctLen = chunk + 1 + kAeadTagSize;
        out.resize(at + kRecordHeaderSize + ctLen);
        uint8_t* h = out.data() + at;
        h[0] = static_cast<uint8_t>(ContentType::ApplicationData);
        storeBe16(h + 1, kTls12Version);
        storeBe16(h + 3, static_cast<uint16_t>(ctLen));
        uint8_t* body = h + kRecordHeaderSize;
        std::copy(part.begin(), part.end(), body);
        body[chunk] = static_cast<uint8_t>(type);
        const auto nonce = key_->nextNonce();
        if (auto err = key_->aead().seal(nonce, std::span<const uint8_t>(h, kRecordHeaderSize),
                                         {body, chunk + 1}, body))
            return err;
    } while (!data.empty());
    return std::nullopt;
}

}  // namespace tarvik::tls

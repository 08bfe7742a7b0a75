// Big-endian fields on the wire, for every codec (TLS, Vision, XUDP, SOCKS5, the bridge's
// packets): unchecked loads and stores for parsers that have already checked the length, and a
// bounds-checked reader and an appending writer for structures read field by field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tarvik {

using Bytes = std::vector<uint8_t>;

// ---- unchecked: the caller has made sure the bytes are there ----

constexpr uint16_t loadBe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
constexpr uint32_t loadBe24(const uint8_t* p) {
    return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
}
constexpr uint32_t loadBe32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | loadBe24(p + 1);
}

constexpr void storeBe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
constexpr void storeBe24(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 16);
    storeBe16(p + 1, static_cast<uint16_t>(v));
}
constexpr void storeBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    storeBe24(p + 1, v);
}

// ---- checked ----

// Reads big-endian fields from a span; any read past the end marks the reader as failed and
// yields zeros (and empty spans), so a parser checks ok() once after a group of reads.
class ByteReader {
  public:
    explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

    bool ok() const { return ok_; }
    bool empty() const { return pos_ == data_.size(); }
    std::size_t remaining() const { return data_.size() - pos_; }
    std::size_t position() const { return pos_; }

    uint8_t u8() {
        const uint8_t* p = take(1);
        return p ? p[0] : 0;
    }
    uint16_t u16() {
        const uint8_t* p = take(2);
        return p ? loadBe16(p) : 0;
    }
    uint32_t u24() {
        const uint8_t* p = take(3);
        return p ? loadBe24(p) : 0;
    }
    uint32_t u32() {
        const uint8_t* p = take(4);
        return p ? loadBe32(p) : 0;
    }

    std::span<const uint8_t> bytes(std::size_t n) {
        const uint8_t* p = take(n);
        return p ? std::span<const uint8_t>(p, n) : std::span<const uint8_t>();
    }
    // A vector with a 1-, 2- or 3-byte length prefix.
    std::span<const uint8_t> prefixed8() { return bytes(u8()); }
    std::span<const uint8_t> prefixed16() { return bytes(u16()); }
    std::span<const uint8_t> prefixed24() { return bytes(u24()); }
    std::span<const uint8_t> rest() { return bytes(remaining()); }

  private:
    // The next n bytes, or null (and failed from now on) when fewer are left.
    const uint8_t* take(std::size_t n) {
        if (!ok_ || n > remaining()) {
            ok_ = false;
            return nullptr;
        }
        const uint8_t* p = data_.data() + pos_;
        pos_ += n;
        return p;
    }

    std::span<const uint8_t> data_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// Appends big-endian fields to a byte vector.
class ByteWriter {
  public:
    explicit ByteWriter(Bytes& out) : out_(out) {}

    void u8(uint8_t v) { out_.push_back(v); }
    void u16(uint16_t v) { put(v, 2); }
    void u24(uint32_t v) { put(v, 3); }
    void u32(uint32_t v) { put(v, 4); }
    void bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    void text(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }

    // Starts a length prefix of `width` bytes; finish() fills it with the bytes written since.
    std::size_t begin(std::size_t width) {
        const std::size_t at = out_.size();
        out_.insert(out_.end(), width, 0);
        return at;
    }
    void finish(std::size_t at, std::size_t width) {
        std::size_t len = out_.size() - at - width;
        for (std::size_t i = 0; i < width; ++i)
            out_[at + width - 1 - i] = static_cast<uint8_t>(len >> (8 * i));
    }

    std::size_t size() const { return out_.size(); }

  private:
    void put(uint32_t v, std::size_t n) {
        for (std::size_t i = n; i-- > 0;) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    Bytes& out_;
};

}  // namespace tarvik

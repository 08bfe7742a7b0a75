// Bounded reading and length-prefixed writing of TLS wire structures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tarvik::tls {

using Bytes = std::vector<uint8_t>;

// Reads big-endian fields from a span; any read past the end marks the reader as failed and
// yields zeros, so a parser checks ok() once after a group of reads.
class ByteReader {
  public:
    explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

    bool ok() const { return ok_; }
    bool empty() const { return pos_ == data_.size(); }
    std::size_t remaining() const { return data_.size() - pos_; }
    std::size_t position() const { return pos_; }

    uint8_t u8() { return static_cast<uint8_t>(take(1)); }
    uint16_t u16() { return static_cast<uint16_t>(take(2)); }
    uint32_t u24() { return static_cast<uint32_t>(take(3)); }
    uint32_t u32() { return static_cast<uint32_t>(take(4)); }

    std::span<const uint8_t> bytes(std::size_t n) {
        if (!ok_ || n > remaining()) {
            ok_ = false;
            return {};
        }
        auto s = data_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    // A vector with a 1-, 2- or 3-byte length prefix.
    std::span<const uint8_t> prefixed8() { return bytes(u8()); }
    std::span<const uint8_t> prefixed16() { return bytes(u16()); }
    std::span<const uint8_t> prefixed24() { return bytes(u24()); }
    std::span<const uint8_t> rest() { return bytes(remaining()); }

  private:
    uint64_t take(std::size_t n) {
        auto s = bytes(n);
        uint64_t v = 0;
        for (uint8_t b : s) v = (v << 8) | b;
        return v;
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
    void put(uint64_t v, std::size_t n) {
        for (std::size_t i = n; i-- > 0;) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    Bytes& out_;
};

}  // namespace tarvik::tls

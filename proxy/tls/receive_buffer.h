// The bytes received from the peer that the record layer has not taken yet. The socket reads
// straight into its free space, and records are decrypted where they lie, so a byte is copied
// only by the kernel on its way in (and, rarely, moved to the front with a record's partial
// tail to make room).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tarvik::tls {

class ReceiveBuffer {
  public:
    // The bytes not taken yet.
    std::span<uint8_t> pending() { return {data_.get() + begin_, end_ - begin_}; }
    std::size_t size() const { return end_ - begin_; }
    bool empty() const { return begin_ == end_; }
    void consume(std::size_t n);

    // At least `want` bytes of free space behind the pending ones, for received() to commit.
    // The storage is reused while it fits; it grows to the pending bytes plus `want` otherwise.
    std::span<uint8_t> space(std::size_t want);
    void received(std::size_t n) { end_ += n; }

    void append(std::span<const uint8_t> bytes);
    // Drops everything, the storage included.
    void clear();

  private:
    std::unique_ptr<uint8_t[]> data_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace tarvik::tls

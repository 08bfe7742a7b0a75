// Storage that records are sealed into and sent from. Unlike a vector it does not zero what it
// grows by, since every byte handed out is written before it is read, and it keeps its storage
// from one send to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tarvik::tls {

class WireBuffer {
  public:
    // n writable bytes; what an earlier call gave is gone.
    std::span<uint8_t> prepare(std::size_t n) {
        if (n > capacity_) {
            data_ = std::make_unique_for_overwrite<uint8_t[]>(n);
            capacity_ = n;
        }
        return {data_.get(), n};
    }
    std::size_t capacity() const { return capacity_; }
    void release() {
        data_.reset();
        capacity_ = 0;
    }

  private:
    std::unique_ptr<uint8_t[]> data_;
    std::size_t capacity_ = 0;
};

}  // namespace tarvik::tls

#include "proxy/tls/receive_buffer.h"

#include <cstring>

namespace tarvik::tls {

void ReceiveBuffer::consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;  // the common case: the next read starts at the front
}

std::span<uint8_t> ReceiveBuffer::space(std::size_t want) {
    const std::size_t held = end_ - begin_;
    if (capacity_ - end_ < want) {
        if (capacity_ - held >= want) {
            // Only a record's partial tail is held as a rule: moving it is cheap.
            std::memmove(data_.get(), data_.get() + begin_, held);
        } else {
            auto bigger = std::make_unique_for_overwrite<uint8_t[]>(held + want);
            if (held > 0) std::memcpy(bigger.get(), data_.get() + begin_, held);
            data_ = std::move(bigger);
            capacity_ = held + want;
        }
        begin_ = 0;
        end_ = held;
    }
    return {data_.get() + end_, capacity_ - end_};
}

void ReceiveBuffer::append(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    auto room = space(bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    received(bytes.size());
}

void ReceiveBuffer::clear() {
    data_.reset();
    capacity_ = begin_ = end_ = 0;
}

}  // namespace tarvik::tls

// Bytes that hold key material: wiped when they go away or are moved from.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace tarvik::tls {

// Owns key bytes in a vector and cleanses the buffer before it is released or overwritten. The
// destructor, both assignments and append all go through wipe(), so code that changes v_ must do
// the same. Copies are independent buffers, each wiped on its own.
class SecretBytes {
  public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t n) : v_(n) {}
    explicit SecretBytes(std::span<const uint8_t> b) : v_(b.begin(), b.end()) {}
    SecretBytes(const SecretBytes& o) : v_(o.v_) {}
    // Moving hands over the heap buffer itself, so no second copy of the key arises.
    SecretBytes(SecretBytes&& o) noexcept : v_(std::move(o.v_)) { o.v_.clear(); }
    SecretBytes& operator=(const SecretBytes& o) {
        // Without this check, self-assignment would wipe the very bytes it is about to copy.
        if (this != &o) {
            wipe();
            v_ = o.v_;
        }
        return *this;
    }
    SecretBytes& operator=(SecretBytes&& o) noexcept {
        if (this != &o) {
            wipe();
            v_ = std::move(o.v_);
            o.v_.clear();
        }
        return *this;
    }
    ~SecretBytes() { wipe(); }

    uint8_t* data() { return v_.data(); }
    const uint8_t* data() const { return v_.data(); }
    std::size_t size() const { return v_.size(); }
    bool empty() const { return v_.empty(); }
    std::span<const uint8_t> span() const { return v_; }
    std::span<uint8_t> span() { return v_; }
    operator std::span<const uint8_t>() const { return v_; }

    void append(std::span<const uint8_t> b) {
        // Grow by hand so that no unwiped copy of the old contents is left behind.
        std::vector<uint8_t> n;
        n.reserve(v_.size() + b.size());
        n.insert(n.end(), v_.begin(), v_.end());
        n.insert(n.end(), b.begin(), b.end());
        // The new buffer is complete before the old one is wiped, so b may even point into this
        // object.
        wipe();
        v_ = std::move(n);
    }

    void wipe() {
        // Cleansing must come before clear(), which sets the size to zero but leaves the bytes in
        // memory.
        if (!v_.empty()) OPENSSL_cleanse(v_.data(), v_.size());
        v_.clear();
    }

  private:
    std::vector<uint8_t> v_;
};

}  // namespace tarvik::tls

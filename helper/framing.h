// Line framing of the helper protocol: one JSON object per line each way.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::helper {

inline constexpr size_t kLineBufferStart = 64 * 1024;
// Longest line accepted, line feed included. A start request carries a whole proxy document.
inline constexpr size_t kMaxLine = 1024 * 1024;

// Reads lines from a stream fd it does not own. A carriage return before the line feed is
// dropped; a last line without a line feed is still returned at end of stream.
class LineReader {
  public:
    explicit LineReader(int fd, size_t maxLine = kMaxLine, size_t initial = kLineBufferStart);

    // The next line, or nothing once the stream has ended, failed or sent a line over the limit.
    // After the first nothing, every later call gives nothing too.
    std::optional<std::string> next();

  private:
    std::string take(size_t lineEnd, size_t skip);

    int fd_;
    size_t max_;
    std::vector<char> buf_;
    size_t begin_ = 0;    // first unconsumed byte
    size_t end_ = 0;      // one past the last byte read
    size_t scanned_ = 0;  // bytes from begin_ already known to hold no line feed
    bool done_ = false;
};

// Writes all of data to a socket, without raising SIGPIPE. False if the peer is gone.
bool sendAll(int fd, std::string_view data);

}  // namespace tarvik::helper

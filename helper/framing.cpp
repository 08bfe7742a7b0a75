/*
 * Cuts a byte stream into lines inside one reused buffer, and sends whole replies. Unread bytes
 * lie between begin_ and end_: next() searches them, makes room, then reads more, while take()
 * copies a line out and moves begin_ past it. Bytes read beyond a line wait for the next call, so
 * a stream needs the same reader throughout.
 */
#include "helper/framing.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarvik::helper {

LineReader::LineReader(int fd, size_t maxLine, size_t initial)
    : fd_(fd), max_(maxLine), buf_(std::min(initial, maxLine)) {}

std::string LineReader::take(size_t lineEnd, size_t skip) {
    size_t len = lineEnd - begin_;
    if (len > 0 && buf_[begin_ + len - 1] == '\r') --len;
    std::string line(buf_.data() + begin_, len);
    // With begin_ 10 and a line feed at 15, the line is 5 bytes and begin_ becomes 16.
    begin_ = lineEnd + skip;
    scanned_ = 0;
    return line;
}

std::optional<std::string> LineReader::next() {
    while (!done_) {
        const char* from = buf_.data() + begin_ + scanned_;
        if (const void* lf = std::memchr(from, '\n', end_ - begin_ - scanned_)) {
            return take(static_cast<size_t>(static_cast<const char*>(lf) - buf_.data()), 1);
        }
        scanned_ = end_ - begin_;

        if (end_ == buf_.size()) {
            // Moving the bytes down keeps scanned_ valid, since it counts from begin_.
            if (begin_ > 0) {
                std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
                end_ -= begin_;
                begin_ = 0;
            } else if (buf_.size() < max_) {
                buf_.resize(std::min(buf_.size() * 2, max_));
            } else {
                // The buffer holds a whole max-length line and still no line feed.
                done_ = true;
                break;
            }
        }

        ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            done_ = true;
            // Only a clean end yields the unfinished line; a read error drops it.
            if (n == 0 && end_ > begin_) return take(end_, 0);
            break;
        }
        end_ += static_cast<size_t>(n);
    }
    return std::nullopt;
}

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace tarvik::helper

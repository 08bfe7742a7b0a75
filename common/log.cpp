/*
 * Composes a log line in memory and writes it straight to standard error, with a time prefix
 * chosen by one process-wide atomic setting. Text from outside can first be passed through
 * printableLine, and a caller can ask OncePerSecond whether to log at all; line() itself does
 * neither.
 */
#include "common/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>

namespace tarvik::log {
namespace {
std::atomic<Clock> gClock{Clock::DateTime};

std::string prefix() {
    if (gClock.load() == Clock::None) return {};
    time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    char buf[32];
    const char* fmt = gClock.load() == Clock::TimeOfDay ? "%H:%M:%S " : "%Y/%m/%d %H:%M:%S ";
    size_t n = ::strftime(buf, sizeof buf, fmt, &local);
    return std::string(buf, n);
}
}  // namespace

void setClock(Clock clock) {
    gClock.store(clock);
}

void line(std::string_view message) {
    std::string out = prefix();
    out.append(message);
    out.push_back('\n');
    // One write per line keeps lines whole when several threads log at once.
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            // A signal before any byte was written is retried; on other errors the rest of the
            // line is dropped, as there is nowhere left to report them.
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

std::string printableLine(std::string_view text, size_t maxBytes) {
    constexpr std::string_view kCut = " [cut]";
    constexpr char kHex[] = "0123456789abcdef";
    const size_t keep = maxBytes > kCut.size() ? maxBytes - kCut.size() : 0;
    std::string out;
    size_t atKeep = 0;  // the output's length when the last whole piece still left room for kCut
    for (unsigned char c : text) {
        char piece[4];
        size_t n = 1;
        if (c >= 0x20 && c < 0x7f) {
            piece[0] = static_cast<char>(c);
        } else {
            piece[0] = '\\';
            piece[1] = 'x';
            piece[2] = kHex[c >> 4];
            piece[3] = kHex[c & 0xf];
            n = 4;
        }
        // With maxBytes 10, keep is 4: eleven plain letters overflow at the last one, go back to
        // the first four and end as "abcd [cut]", exactly 10 bytes.
        if (out.size() + n > maxBytes) {
            out.resize(atKeep);
            out.append(kCut.substr(0, maxBytes - atKeep));
            return out;
        }
        out.append(piece, n);
        if (out.size() <= keep) atKeep = out.size();
    }
    return out;
}

bool OncePerSecond::due() {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t last = lastMs_.load(std::memory_order_relaxed);
    if (now - last < 1000) return false;
    // Threads that read the same old time race here, and the exchange lets one of them win; the
    // losers get false.
    return lastMs_.compare_exchange_strong(last, now, std::memory_order_relaxed);
}

}  // namespace tarvik::log

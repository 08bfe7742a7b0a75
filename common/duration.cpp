/*
 * Picks the largest fitting unit below one second, and hours, minutes and seconds from there on,
 * with integer arithmetic throughout so that no digit is rounded.
 */
#include "common/duration.h"

#include <cstdint>

namespace tarvik {
namespace {

// "12" + fraction digits of `frac` out of `scale`, trailing zeros dropped.
std::string decimal(uint64_t whole, uint64_t frac, uint64_t scale) {
    std::string out = std::to_string(whole);
    if (frac == 0) return out;
    std::string digits;
    // Goes from the highest place down, which keeps leading zeros: 50 out of 1000 gives "050",
    // then ".05" once the trailing zero is dropped.
    for (uint64_t s = scale / 10; s > 0; s /= 10) {
        digits.push_back(static_cast<char>('0' + (frac / s) % 10));
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return out + "." + digits;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
    int64_t n = d.count();
    if (n == 0) return "0s";
    std::string sign = n < 0 ? "-" : "";
    // Magnitude as unsigned so that the most negative value does not overflow.
    uint64_t u = n < 0 ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    constexpr uint64_t us = 1000, ms = 1000 * us, s = 1000 * ms;
    if (u < us) return sign + std::to_string(u) + "ns";
    if (u < ms) return sign + decimal(u / us, u % us, us) + "\u00b5s";
    if (u < s) return sign + decimal(u / ms, u % ms, ms) + "ms";
    uint64_t secs = u / s, frac = u % s;
    std::string out = sign;
    if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
    // Tests the total, not the minutes left over, so a zero is kept between hours and seconds:
    // 3600 seconds print as "1h0m0s".
    if (secs >= 60) out += std::to_string((secs / 60) % 60) + "m";
    out += decimal(secs % 60, frac, s) + "s";
    return out;
}

}  // namespace tarvik

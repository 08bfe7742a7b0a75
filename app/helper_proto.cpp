/*
 * Turns the text of an RFC 3339 time into Unix milliseconds without the C library's time
 * functions, so neither locale nor local time zone plays a part. A cursor moves strictly left to
 * right over date, time, optional fraction and zone; a missing part or leftover text gives none.
 * The fields are then converted to a day count and the zone offset is taken off.
 */
#include "app/helper_proto.h"

namespace tarvik::app {

std::optional<int64_t> parseRFC3339Millis(std::string_view s) {
    size_t i = 0;
    auto digits = [&](size_t n, int& out) {
        if (i + n > s.size()) return false;
        out = 0;
        for (size_t k = 0; k < n; ++k) {
            char c = s[i + k];
            if (c < '0' || c > '9') return false;
            out = out * 10 + (c - '0');
        }
        i += n;
        return true;
    };
    auto expect = [&](char c) {
        if (i < s.size() && (s[i] == c || (c == 'T' && s[i] == 't'))) {
            ++i;
            return true;
        }
        return false;
    };
    int y, mo, d, h, mi, sec;
    if (!digits(4, y) || !expect('-') || !digits(2, mo) || !expect('-') || !digits(2, d) ||
        !expect('T') || !digits(2, h) || !expect(':') || !digits(2, mi) || !expect(':') ||
        !digits(2, sec)) {
        return std::nullopt;
    }
    // Second 60, a leap second, is refused as well.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59) return std::nullopt;
    int64_t millis = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        size_t start = i;
        // Digits past the third add nothing, as scale has reached 0: ".5" gives 500 and ".1239"
        // gives 123.
        int64_t scale = 100;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            millis += (s[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == start) return std::nullopt;
    }
    int64_t offset = 0;
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        int sign = s[i] == '-' ? -1 : 1;
        ++i;
        int oh, om;
        if (!digits(2, oh) || !expect(':') || !digits(2, om) || oh > 23 || om > 59)
            return std::nullopt;
        // Seconds ahead of UTC, subtracted below: 12:00 at +02:00 has offset 7200 and becomes
        // 10:00 UTC.
        offset = sign * (oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    // Days from the civil date (proleptic Gregorian calendar).
    int64_t yy = y - (mo <= 2 ? 1 : 0);
    int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
    int64_t yoe = yy - era * 400;
    // Years are counted from March, so a leap day falls at the end. For 1 May the month index is 2
    // and doy is 308 / 5 = 61, the days of March and April.
    int64_t doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Check with 1970-01-01: era 4 and doe 135080 give 584388 + 135080 = 719468, hence day 0.
    int64_t days = era * 146097 + doe - 719468;
    int64_t secs = days * 86400 + h * 3600 + mi * 60 + sec - offset;
    return secs * 1000 + millis;
}

}  // namespace tarvik::app

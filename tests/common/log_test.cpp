// printableLine: text from another process turned into one safe, bounded log line.
#include <string>

#include <gtest/gtest.h>

#include "common/log.h"

namespace tarvik::log {
namespace {

TEST(PrintableLine, Cases) {
    struct Case {
        const char* name;
        std::string in;
        size_t max;
        std::string want;
    };
    // Looks like a log line with its own time; the line feed before it must come out as text, so
    // that it cannot start a line.
    const std::string forged = "12:00:00 tunnel up";
    // The limit counts output bytes after escaping, and the marker " [cut]" takes 6 of them, so a
    // limit of 20 leaves 14 for text once something is cut. Five line feeds become 5 x 4 = 20
    // bytes and fit; six would need 24, and only three escapes, 12 bytes, fit into the 14. A limit
    // below 6 keeps just the start of the marker.
    const Case cases[] = {
        {"plain text stays", "config: bad port 70000", 200, "config: bad port 70000"},
        {"empty", "", 200, ""},
        {"line feed and carriage return", "a\nb\r\nc", 200, "a\\x0ab\\x0d\\x0ac"},
        {"forged second line", "x\n" + forged, 200, "x\\x0a" + forged},
        {"escape sequence", "\x1b[2J\x1b]0;title\x07ok", 200, "\\x1b[2J\\x1b]0;title\\x07ok"},
        {"NUL inside", std::string("a\0b", 3), 200, "a\\x00b"},
        {"tab and DEL", "a\tb\x7f", 200, "a\\x09b\\x7f"},
        {"bytes above ASCII", "caf\xc3\xa9", 200, "caf\\xc3\\xa9"},
        {"exactly at the limit", std::string(20, 'x'), 20, std::string(20, 'x')},
        {"one over the limit", std::string(21, 'x'), 20, std::string(14, 'x') + " [cut]"},
        {"far over the limit", std::string(100000, 'y'), 20, std::string(14, 'y') + " [cut]"},
        // The escape that would straddle the room left before the marker goes whole.
        {"escape at the cut", std::string(12, 'z') + "\n" + std::string(10, 'z'), 20,
         std::string(12, 'z') + " [cut]"},
        {"escapes fill the limit", std::string(5, '\n'), 20, "\\x0a\\x0a\\x0a\\x0a\\x0a"},
        {"escapes over the limit", std::string(6, '\n'), 20, "\\x0a\\x0a\\x0a [cut]"},
        {"limit below the marker", "abcdef", 3, " [c"},
        {"zero limit", "abc", 0, ""},
    };
    for (const auto& c : cases) {
        std::string got = printableLine(c.in, c.max);
        EXPECT_EQ(got, c.want) << c.name;
        // These two checks hold whatever the expected text says: never longer than the limit, and
        // printable ASCII only.
        EXPECT_LE(got.size(), c.max) << c.name;
        for (unsigned char ch : got) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << c.name;
    }
}

}  // namespace
}  // namespace tarvik::log

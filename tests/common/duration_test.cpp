/*
 * Pins the exact text of formatDuration and checks that wrap puts context in front of an error
 * while keeping the earlier error reachable.
 */
#include "common/duration.h"

#include <gtest/gtest.h>

#include "common/error.h"

namespace tarvik {
namespace {

using std::chrono::nanoseconds;

TEST(FormatDuration, PicksTheUnitBySize) {
    struct Case {
        int64_t ns;
        const char* want;
    };
    // Zero units below the largest one stay, as in 1m0s, but a fraction loses its trailing zeros:
    // 2'250'000'000 ns is 2.25s.
    const Case cases[] = {
        {0, "0s"},
        {1, "1ns"},
        {999, "999ns"},
        {1'000, "1\u00b5s"},
        {1'500, "1.5\u00b5s"},
        {2'345'678, "2.345678ms"},
        {1'000'000'000, "1s"},
        {2'250'000'000, "2.25s"},
        {60'000'000'000, "1m0s"},
        {90'500'000'000, "1m30.5s"},
        {3'723'000'000'000, "1h2m3s"},
        {-1'500'000, "-1.5ms"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatDuration(nanoseconds(c.ns)), c.want) << c.ns;
    }
}

TEST(Error, WrapKeepsTheCause) {
    // Two wraps make a chain of three errors, which rootCause follows to its end.
    Error inner = makeError("permission denied");
    Error outer = wrap("tun device", wrap("open", inner));
    EXPECT_EQ(outer.text, "tun device: open: permission denied");
    ASSERT_TRUE(outer.cause);
    EXPECT_EQ(outer.cause->text, "open: permission denied");
    EXPECT_EQ(rootCause(outer).text, "permission denied");
}

}  // namespace
}  // namespace tarvik

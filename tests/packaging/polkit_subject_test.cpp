/*
 * Checks how a process becomes a polkit subject and how failures are reported. Hand-written stat
 * lines pin down parseStartTime first; the own-process test then uses that parser on
 * /proc/self/stat to get the value processSubject must return. The last two tests use a proc root
 * and a bus socket that do not exist, and look only at the start of the error text.
 */
#include "helper/polkit.h"

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace tarvik::helper::polkit {
namespace {

TEST(PolkitSubject, StartTimeFromStatLine) {
    // Fields 3..21 are filler; field 22 is the start time.
    const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 424242 19 20\n";
    struct Case {
        std::string line;
        std::optional<uint64_t> start;
    };
    // UINT64_MAX is the largest start time accepted; one more overflows and is an error, not a
    // clamped value. So are a negative number and a line that stops at field 21.
    const Case cases[] = {
        {"123 (tarvik)" + tail, 424242},
        // A command name can hold blanks and ')': only the last ')' ends it.
        {"123 (a) b (c) 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19)" + tail, 424242},
        {"123 ( )" + tail, 424242},
        {"123 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 18446744073709551615", UINT64_MAX},
        {"123 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 18446744073709551616",
         std::nullopt},
        {"123 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 -5 19", std::nullopt},
        {"123 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18", std::nullopt},
        {"123 tarvik S 1 2 3", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto got = parseStartTime(c.line);
        ASSERT_EQ(got.ok(), c.start.has_value()) << (got.ok() ? "" : got.error().text);
        if (c.start) {
            EXPECT_EQ(*got, *c.start);
        }
    }
}

TEST(PolkitSubject, OwnProcess) {
    std::ifstream in("/proc/self/stat");
    std::stringstream text;
    text << in.rdbuf();
    // A process keeps its start time for life, so this reading and the one inside processSubject
    // must agree.
    auto expected = parseStartTime(text.str());
    ASSERT_TRUE(expected.ok());

    // The uid is an arbitrary number, to show that the caller's value is passed through.
    auto s = processSubject(::getpid(), 4242);
    ASSERT_TRUE(s.ok()) << s.error().text;
    EXPECT_EQ(s->pid, ::getpid());
    EXPECT_EQ(s->uid, 4242u);
    EXPECT_EQ(s->startTime, *expected);
}

TEST(PolkitSubject, GoneProcessIsAnError) {
    auto s = processSubject(1, 0, "/nonexistent-proc");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text.rfind("polkit: ", 0), 0u) << s.error().text;
}

TEST(PolkitSubject, NoBusIsARefusal) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    // The start time 1 need not be real: the expected prefix shows that the call fails at the bus.
    // The variable set above stays set for later tests in this process.
    auto err = checkAuthorization(Subject{::getpid(), 1, 1000}, kControlAction);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->text.rfind("polkit: system bus: ", 0), 0u) << err->text;
}

}  // namespace
}  // namespace tarvik::helper::polkit

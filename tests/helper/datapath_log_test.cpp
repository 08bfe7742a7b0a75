// The data path in tarvikd's log. What its process says reaches the log and replies only as one
// marked, printable, bounded line: the process here is this test binary run again as a hostile
// stand-in, writing forged log lines and escape sequences to its standard error and answering
// with a poisoned error. And a kernel that confines it less is named at start.
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "helper/datapath/child_main.h"
#include "helper/datapath/process.h"
#include "helper/datapath/sandbox.h"
#include "helper/datapath/wire.h"
#include "tests/support/stderr_tap.h"

namespace tarvik::helper::datapath {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A line tarvikd itself might log; the stand-in tries to pass it off as tarvikd's.
constexpr std::string_view kForged =
    "12:00:00 tunnel up: server 203.0.113.7 via 192.0.2.1 dev eth0";

std::string hostileStderr() {
    std::string s;
    s += std::string(kForged) + "\n";
    s += "\x1b[2K\r" + std::string(kForged) + "\n";  // clears the terminal line first
    s += std::string("nul\0inside", 10) + "\n";
    s += std::string(5000, 'A') + "\n";
    s += "\n\n";  // empty lines: nothing to log
    s += "last words without a line feed";
    return s;
}

std::string hostileError() {
    return "config: bad\n" + std::string(kForged) + "\x1b[31m" + std::string(1000, 'B');
}

int runHostileDataPath() {
    std::string err = hostileStderr();
    (void)!::write(STDERR_FILENO, err.data(), err.size());
    auto got = receiveMessage(kChannelFd);
    if (got.ok() && *got) {
        if ((*got)->fd >= 0) ::close((*got)->fd);
        sendMessage(kChannelFd, Kind::CoreFailed, hostileError());
    }
    // Until tarvikd closes the channel.
    while (true) {
        auto more = receiveMessage(kChannelFd);
        if (!more.ok() || !*more) break;
    }
    return 0;
}

// Every byte printable ASCII: no line feed, carriage return, escape or NUL got through.
bool printable(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c >= 0x7f) return false;
    return true;
}

TEST(DataPathText, ErrorReplyIsOneMarkedBoundedLine) {
    auto p = DataPathProcess::spawn({.uid = 65534, .gid = 65534}, {}, nullptr);
    ASSERT_TRUE(p.ok()) << p.error().text;
    auto err = (*p)->request(Kind::ReadCounters, {}, 30s);
    ASSERT_TRUE(err.has_value());
    EXPECT_THAT(err->text, StartsWith("data path: config: bad\\x0a12:00:00 tunnel up"));
    EXPECT_THAT(err->text, HasSubstr("\\x1b[31m"));
    EXPECT_THAT(err->text, EndsWith(" [cut]"));
    EXPECT_EQ(err->text.size(), kDataPathPrefix.size() + kMaxDataPathText);
    EXPECT_TRUE(printable(err->text)) << err->text;
}

TEST(DataPathText, StandardErrorIsLoggedLineByLine) {
    testing::StderrTap tap(false);
    {
        auto p = DataPathProcess::spawn({.uid = 65534, .gid = 65534}, {}, nullptr);
        ASSERT_TRUE(p.ok()) << p.error().text;
        (void)(*p)->request(Kind::ReadCounters, {}, 30s);
    }  // stopped: its standard error has ended, and every line of it is logged
    ASSERT_TRUE(tap.waitFor("data path: last words without a line feed", 1, 30s)) << tap.text();

    std::string text = tap.text();
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        ASSERT_NE(nl, std::string::npos) << "unterminated: " << text.substr(at);
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    const std::string forged(kForged);
    const std::string want[] = {
        "data path: " + forged,
        "data path: \\x1b[2K\\x0d" + forged,
        "data path: nul\\x00inside",
        "data path: " + std::string(kMaxDataPathText - 6, 'A') + " [cut]",
        "data path: last words without a line feed",
    };
    std::vector<std::string> got;
    for (const auto& l : lines) {
        EXPECT_TRUE(printable(l)) << l;
        // The time of day in front is tarvikd's, then the mark, then the stand-in's words.
        EXPECT_THAT(l, ::testing::MatchesRegex("[0-9][0-9]:[0-9][0-9]:[0-9][0-9] data path: .*"))
            << l;
        EXPECT_LE(l.size(), 9 + kDataPathPrefix.size() + kMaxDataPathText) << l;
        if (l.size() > 9) got.push_back(l.substr(9));
    }
    EXPECT_THAT(got, ::testing::ElementsAreArray(want));
}

TEST(LandlockGaps, NamesWhatIsNotConfined) {
    struct Case {
        long abi;
        int err;
        std::string want;
    };
    const std::string alone = "the data path's file access is confined by its seccomp filter alone";
    const Case cases[] = {
        {-1, ENOSYS, "sandbox: landlock unavailable (Function not implemented): " + alone},
        {-1, EOPNOTSUPP, "sandbox: landlock unavailable (Operation not supported): " + alone},
        {1, 0,
         "sandbox: landlock ABI 1 cannot restrict refer (links and renames across directories) "
         "and truncate: for those the data path is confined by its seccomp filter alone"},
        {2, 0,
         "sandbox: landlock ABI 2 cannot restrict truncate: for those the data path is confined "
         "by its seccomp filter alone"},
        {3, 0, ""},
        {7, 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(landlockGapsFor(c.abi, c.err), c.want) << c.abi;
}

}  // namespace
}  // namespace tarvik::helper::datapath

int main(int argc, char** argv) {
    // Run again by DataPathProcess::spawn as the process under test.
    if (argc > 1 && std::string_view(argv[1]) == tarvik::helper::datapath::kDataPathFlag)
        return tarvik::helper::datapath::runHostileDataPath();
    tarvik::log::setClock(tarvik::log::Clock::TimeOfDay);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "helper/framing.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tarvik::helper {
namespace {

// A connected socket pair: the test writes `input` from a thread (it may be far larger than the
// socket buffer) and reads with a LineReader on the other end.
class Pipe {
  public:
    explicit Pipe(std::string input) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        reader_ = fds[0];
        writer_ = fds[1];
        thread_ = std::thread([this, data = std::move(input)] {
            sendAll(writer_, data);
            ::shutdown(writer_, SHUT_WR);
        });
    }
    ~Pipe() {
        ::close(reader_);  // unblocks a writer the reader gave up on
        thread_.join();
        ::close(writer_);
    }
    int fd() const { return reader_; }

    // Every line until the reader gives up.
    std::vector<std::string> lines() {
        LineReader r(reader_);
        std::vector<std::string> out;
        while (auto l = r.next()) out.push_back(std::move(*l));
        EXPECT_FALSE(r.next().has_value());  // stays finished
        return out;
    }

  private:
    int reader_ = -1, writer_ = -1;
    std::thread thread_;
};

using Lines = std::vector<std::string>;

TEST(Framing, SplitsLines) {
    struct Case {
        std::string input;
        Lines lines;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"a\nb\n", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"\n\r\n\n", {"", "", ""}},
        {"x\ry\r\r\n", {"x\ry\r"}},  // only the carriage return before the line feed goes
        {"a\nlast", {"a", "last"}},  // a last line without line feed still counts
        {"a\nlast\r", {"a", "last"}},
        {"\r", {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        EXPECT_EQ(Pipe(c.input).lines(), c.lines);
    }
}

TEST(Framing, GrowsPastTheInitialBuffer) {
    std::string big(3 * kLineBufferStart + 17, 'b');
    std::string input = "one\n" + big + "\r\ntwo\n" + big;
    EXPECT_EQ(Pipe(input).lines(), (Lines{"one", big, "two", big}));
}

TEST(Framing, LimitCountsTheLineFeed) {
    // The longest line fits, after earlier lines have used part of the buffer.
    std::string longest(kMaxLine - 1, 'x');
    EXPECT_EQ(Pipe("a\nb\n" + longest + "\nc\n").lines(), (Lines{"a", "b", longest, "c"}));

    // One byte more ends the stream: no partial line, nothing after it.
    std::string over(kMaxLine, 'x');
    EXPECT_EQ(Pipe("a\n" + over + "\nc\n").lines(), (Lines{"a"}));

    // The same holds for a last line without line feed.
    EXPECT_EQ(Pipe(longest).lines(), (Lines{longest}));
    EXPECT_EQ(Pipe("a\n" + over).lines(), (Lines{"a"}));
}

TEST(Framing, ReadErrorEndsTheStream) {
    LineReader r(-1);
    EXPECT_FALSE(r.next().has_value());
}

TEST(Framing, SendAllReportsAGonePeer) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    EXPECT_TRUE(sendAll(fds[0], "hello\n"));
    ::close(fds[1]);
    EXPECT_FALSE(sendAll(fds[0], "again\n"));  // EPIPE, and no SIGPIPE kills the test
    ::close(fds[0]);
}

}  // namespace
}  // namespace tarvik::helper

// The XUDP association against a scripted connection: what goes up for which datagram, what
// comes back to the client, and when the connection is dialled, kept alive and ended.
#include "proxy/outbound/xudp_association.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <deque>
#include <optional>
#include <string>

#include "proxy/xudp/address.h"

namespace tarvik::proxy {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// What a connection saw and what it will hand out; outlives the link itself.
struct LinkState {
    // The timer serves as a wake-up signal: with its expiry at the maximum it does not fire by
    // itself, and cancelling it resumes whoever waits.
    explicit LinkState(asio::any_io_executor ex)
        : wake(ex, asio::steady_timer::time_point::max()) {}
    std::vector<Bytes> sent;
    std::deque<Bytes> downlink;
    bool eof = false;
    bool closed = false;
    bool shut = false;
    bool answerFin = true;  // the server closes its side when ours ends
    asio::steady_timer wake;

    // The chunk is queued before the cancel, so a woken receive finds it. If nobody is waiting the
    // cancel has no effect, and the next receive sees the queue before it would sleep.
    void push(Bytes b) {
        downlink.push_back(std::move(b));
        wake.cancel();
    }
    Bytes allSent() const {
        Bytes all;
        for (const auto& s : sent) all.insert(all.end(), s.begin(), s.end());
        return all;
    }
};

// The link owns nothing but a share of its LinkState. A test can therefore feed it from outside
// and still inspect what was sent after the association has destroyed the link.
class FakeLink final : public XudpLink {
  public:
    explicit FakeLink(std::shared_ptr<LinkState> s) : s_(std::move(s)) {}
    asio::awaitable<Status> send(std::span<const uint8_t> data) override {
        if (s_->closed) co_return makeError("closed");
        // Each call is stored as its own entry, which lets tests look at the last write alone as
        // well as at the whole stream.
        s_->sent.emplace_back(data.begin(), data.end());
        co_return std::nullopt;
    }
    // Hands out one queued chunk per call, appended to out. A closed link fails even with data
    // queued, while an ended stream first delivers what is queued and then returns false.
    asio::awaitable<Result<bool>> receive(std::vector<uint8_t>& out) override {
        while (s_->downlink.empty() && !s_->eof && !s_->closed) {
            s_->wake.expires_at(asio::steady_timer::time_point::max());
            // Cancelling is the normal way to wake this wait, so its error is caught in ec;
            // otherwise it would be thrown out of the coroutine.
            std::error_code ec;
            co_await s_->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (s_->closed) co_return makeError("closed");
        if (s_->downlink.empty()) co_return false;
        out.insert(out.end(), s_->downlink.front().begin(), s_->downlink.front().end());
        s_->downlink.pop_front();
        co_return true;
    }
    void shutdownSend() override {
        s_->shut = true;
        // With answerFin off, the stream stays open after our half-close, which leaves the
        // association to close the link on its own timer.
        if (s_->answerFin) s_->eof = true;
        s_->wake.cancel();
    }
    void close() override {
        s_->closed = true;
        s_->wake.cancel();
    }

  private:
    std::shared_ptr<LinkState> s_;
};

vless::Destination ipv4(uint8_t last, uint16_t port) {
    return {vless::Destination::Kind::Ipv4, {192, 0, 2, last}, port};
}
Address address(const vless::Destination& d) {
    return Address::ipv4(d.address.data(), d.port);
}

// A frame as the server writes it.
Bytes serverFrame(xudp::FrameStatus status, const Bytes& data,
                  const std::optional<vless::Destination>& source = std::nullopt) {
    // Builds two session bytes, the status and a flag telling whether data follows. The length
    // written before this block does not count itself. For Keep with {7,7,7} and no source the
    // block has 4 bytes, so the frame is 2 + 4 + 2 + 3 = 11 bytes.
    Bytes meta{0, 0, static_cast<uint8_t>(status), static_cast<uint8_t>(data.empty() ? 0 : 1)};
    if (source) {
        meta.push_back(xudp::kNetworkUdp);
        // The call returns an empty status on success, hence EXPECT_FALSE.
        EXPECT_FALSE(xudp::appendAddress(meta, *source));
    }
    Bytes out{static_cast<uint8_t>(meta.size() >> 8), static_cast<uint8_t>(meta.size())};
    out.insert(out.end(), meta.begin(), meta.end());
    if (!data.empty()) {
        out.push_back(static_cast<uint8_t>(data.size() >> 8));
        out.push_back(static_cast<uint8_t>(data.size()));
        out.insert(out.end(), data.begin(), data.end());
    }
    return out;
}

std::vector<xudp::Frame> decodeAll(const Bytes& bytes) {
    xudp::Decoder d;
    d.feed(bytes);
    std::vector<xudp::Frame> frames;
    for (;;) {
        auto f = d.next();
        EXPECT_TRUE(f.ok());
        // Stops on a decoding error as well as when no whole frame is left; without the first
        // check, a bad frame would be dereferenced.
        if (!f || !*f) break;
        frames.push_back(std::move(**f));
    }
    // Bytes left over would mean that the association wrote an incomplete frame.
    EXPECT_EQ(d.buffered(), 0u);
    return frames;
}

class XudpAssociationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env.counters = {&up, &down};
        env.logLevel = LogLevel::Info;
        ::testing::internal::CaptureStderr();
    }
    void TearDown() override {
        // A capture can be collected only once, so this skips it when log() already has. It also
        // means a test may call log() a single time, after everything it wants logged has
        // happened.
        if (!logTaken) ::testing::internal::GetCapturedStderr();
    }
    std::string log() {
        logTaken = true;
        return ::testing::internal::GetCapturedStderr();
    }

    void make(std::string flow = std::string(vless::kFlowVision), XudpTimings t = {}) {
        // The callbacks capture the fixture, and payloads are copied on delivery because the span
        // is only borrowed. Calling make again replaces the association, so tests that loop close
        // and settle the old one first.
        assoc = std::make_shared<XudpAssociation>(
            io.get_executor(), std::move(flow), [this] { return dial(); },
            [this](const Address& from, std::span<const uint8_t> p) {
                delivered.emplace_back(from.text(), Bytes(p.begin(), p.end()));
            },
            env, t);
    }

    asio::awaitable<Result<std::unique_ptr<XudpLink>>> dial() {
        // Counted before the dial can be held or failed, so dials counts attempts while links
        // counts successes.
        ++dials;
        if (holdDial) {
            asio::steady_timer gate(io, asio::steady_timer::time_point::max());
            // Points to a timer living in this coroutine's frame, so it is set only around the
            // wait and cleared right after it.
            gate_ = &gate;
            std::error_code ec;
            co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            gate_ = nullptr;
        }
        if (failDial) co_return makeError("vless 192.0.2.9:443: connection refused");
        links.push_back(std::make_shared<LinkState>(io.get_executor()));
        co_return std::unique_ptr<XudpLink>(std::make_unique<FakeLink>(links.back()));
    }
    void releaseDial() {
        // The flag is cleared as well as the gate, so later dials pass straight through. The
        // cancel only queues the resumption; the held dial continues when the test next runs the
        // loop.
        holdDial = false;
        if (gate_) gate_->cancel();
    }

    // Runs the loop until `done` holds, at most `limit` (far more than the timers involved, so
    // that a loaded machine does not run into it).
    template <class F>
    bool runUntil(F done, std::chrono::milliseconds limit = 30s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < end) {
            // Short slices let the condition be checked again soon after it changes. The restart
            // is needed because a context that ran out of work stays stopped and would run nothing
            // in the next slice. A condition already true at the start runs no handlers at all.
            io.run_for(5ms);
            io.restart();
        }
        return done();
    }
    // Runs every handler that is ready, and those they make ready in turn, but waits for no
    // timer: afterwards nothing more happens until a test acts or a timer is due.
    void settle() {
        for (int round = 0; round < 100000; ++round) {
            io.restart();
            // poll returns how many handlers ran, so zero means nothing is ready. The round limit
            // keeps handlers that requeue themselves from hanging the test.
            if (io.poll() == 0) break;
        }
        io.restart();
    }

    void send(const vless::Destination& to, const Bytes& payload) {
        assoc->send(address(to), payload);
    }

    // Members are destroyed in reverse order, so the context is declared ahead of the shared
    // states whose timers refer to it. Likewise the two counters precede env, which holds their
    // addresses.
    asio::io_context io;
    std::atomic<int64_t> up{0}, down{0};
    SessionEnv env;
    std::shared_ptr<XudpAssociation> assoc;
    std::vector<std::shared_ptr<LinkState>> links;
    std::vector<std::pair<std::string, Bytes>> delivered;
    int dials = 0;
    bool holdDial = false;
    bool failDial = false;
    asio::steady_timer* gate_ = nullptr;
    bool logTaken = false;
};

TEST_F(XudpAssociationTest, OneSessionCarriesDatagramsToSeveralDestinationsAndTheirReplies) {
    // An end grace of an hour: the connection can only close below because the server did.
    make(std::string(vless::kFlowVision), XudpTimings{30s, 120s, 1h});
    const auto a = ipv4(1, 53), b = ipv4(2, 5353);
    // The loop is not running yet, so all three datagrams wait for the same dial.
    send(a, {1, 2, 3});
    send(a, {4, 5});
    send(b, {6});
    ASSERT_TRUE(runUntil([&] { return !links.empty() && !links[0]->sent.empty(); }));
    // The condition above may hold after the first frame, so this lets the other two go out before
    // they are counted.
    settle();
    ASSERT_EQ(dials, 1);

    auto frames = decodeAll(links[0]->allSent());
    ASSERT_EQ(frames.size(), 3u);
    // The first opens session 0 to its destination, with an id the server can re-attach.
    EXPECT_EQ(frames[0].status, xudp::FrameStatus::New);
    EXPECT_EQ(frames[0].network, xudp::kNetworkUdp);
    ASSERT_TRUE(frames[0].address && frames[0].globalId);
    EXPECT_TRUE(xudp::sameDestination(*frames[0].address, a));
    EXPECT_NE(*frames[0].globalId, xudp::GlobalId{});
    EXPECT_EQ(frames[0].data, (Bytes{1, 2, 3}));
    // Same destination: no address block; another one: its own.
    EXPECT_EQ(frames[1].status, xudp::FrameStatus::Keep);
    EXPECT_FALSE(frames[1].address);
    EXPECT_EQ(frames[1].data, (Bytes{4, 5}));
    EXPECT_EQ(frames[2].status, xudp::FrameStatus::Keep);
    ASSERT_TRUE(frames[2].address);
    EXPECT_TRUE(xudp::sameDestination(*frames[2].address, b));
    for (const auto& f : frames) EXPECT_EQ(f.session, 0);
    // Only payload counts, not framing: 3 + 2 + 1 = 6. The replies below add up the same way to 2
    // + 3 = 5, with nothing for the keep-alive.
    EXPECT_EQ(up.load(), 6);

    // Replies: the source the server names, else the session's destination; keep-alives are
    // nobody's data. One downlink chunk may hold several frames and split others.
    Bytes chunk = serverFrame(xudp::FrameStatus::Keep, {9, 9}, b);
    auto more = serverFrame(xudp::FrameStatus::KeepAlive, {});
    chunk.insert(chunk.end(), more.begin(), more.end());
    auto last = serverFrame(xudp::FrameStatus::Keep, {7, 7, 7});
    // The cut after three bytes falls inside the metadata, just past its length, so the decoder
    // has to keep a partial frame until the next chunk.
    chunk.insert(chunk.end(), last.begin(), last.begin() + 3);
    links[0]->push(chunk);
    links[0]->push(Bytes(last.begin() + 3, last.end()));
    ASSERT_TRUE(runUntil([&] { return delivered.size() == 2; }));
    EXPECT_EQ(delivered[0], std::make_pair(std::string("192.0.2.2:5353"), Bytes{9, 9}));
    // This frame names no source, so it is credited to a, which opened the session, although the
    // latest datagram went to b.
    EXPECT_EQ(delivered[1], std::make_pair(std::string("192.0.2.1:53"), Bytes{7, 7, 7}));
    EXPECT_EQ(down.load(), 5);

    // Closing ends the session, then half-closes; the server's close ends the rest.
    assoc->close();
    // The grace of an hour far exceeds the 30 seconds runUntil allows, so a close seen here has to
    // follow from the end of the stream.
    ASSERT_TRUE(runUntil([&] { return links[0]->closed; }));
    EXPECT_TRUE(links[0]->shut);
    auto end = decodeAll(links[0]->sent.back());
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0].status, xudp::FrameStatus::End);
    // A closed association ignores further datagrams: the dial count stays at 1.
    send(a, {1});
    settle();
    EXPECT_EQ(dials, 1);
}

TEST_F(XudpAssociationTest, Port443OnlyWithTheUdp443Flow) {
    struct Case {
        std::string_view flow;
        uint16_t port;
        bool passes;
    };
    for (const Case& c :
         {Case{vless::kFlowVision, 443, false}, Case{vless::kFlowVisionUdp443, 443, true},
          Case{vless::kFlowVision, 8443, true}, Case{"", 443, true}}) {
        SCOPED_TRACE(std::string(c.flow) + " " + std::to_string(c.port));
        links.clear();
        dials = 0;
        make(std::string(c.flow));
        // Two datagrams per case: a refused port must not dial for either and logs only once,
        // while an accepted one sends both over a single dial.
        send(ipv4(1, c.port), {1});
        send(ipv4(1, c.port), {2});
        settle();
        EXPECT_EQ(dials, c.passes ? 1 : 0);
        if (c.passes) {
            ASSERT_EQ(links.size(), 1u);
            EXPECT_EQ(decodeAll(links[0]->allSent()).size(), 2u);
        }
        assoc->close();
        settle();
    }
    const std::string text = log();
    // Refused once, logged once.
    EXPECT_EQ(text.find("refused"), text.rfind("refused")) << text;
    EXPECT_NE(text.find("port 443"), std::string::npos) << text;
}

TEST_F(XudpAssociationTest, FailedDialDropsWhatWaitedAndTheNextDatagramDialsAgain) {
    make();
    failDial = true;
    send(ipv4(1, 53), {1});
    send(ipv4(1, 53), {2});
    settle();
    EXPECT_EQ(dials, 1);
    // A failed dial is not remembered as final: this datagram starts a second attempt instead of
    // being dropped at once.
    send(ipv4(1, 53), {3});
    settle();
    EXPECT_EQ(dials, 2);
    failDial = false;
    send(ipv4(1, 53), {4});
    ASSERT_TRUE(runUntil([&] { return !links.empty() && !links[0]->sent.empty(); }));
    auto frames = decodeAll(links[0]->allSent());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].status, xudp::FrameStatus::New);
    // Datagrams 1 to 3 were lost with their dials and are not sent late. They are not counted
    // either, so the uplink total is the single byte of the fourth.
    EXPECT_EQ(frames[0].data, Bytes{4});
    EXPECT_EQ(up.load(), 1);
    assoc->close();
    settle();
    const std::string text = log();
    EXPECT_NE(text.find("connection refused"), std::string::npos) << text;
    // First and last match coincide, so the two failed dials produced one log line between them.
    EXPECT_EQ(text.find("connection refused"), text.rfind("connection refused")) << text;
}

TEST_F(XudpAssociationTest, DatagramsWaitingForTheDialAreBounded) {
    make();
    holdDial = true;
    // Each payload starts with its own index, which shows later which datagrams survived: frame i
    // must begin with i, so overflow drops the newest.
    for (int i = 0; i < 40; ++i) send(ipv4(1, 53), Bytes(100, static_cast<uint8_t>(i)));
    settle();
    releaseDial();
    ASSERT_TRUE(runUntil([&] { return !links.empty() && !links[0]->sent.empty(); }));
    settle();
    auto frames = decodeAll(links[0]->allSent());
    ASSERT_EQ(frames.size(), kXudpQueueMax);
    // The first ones are kept, in order.
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].data[0], i);
    EXPECT_EQ(up.load(), static_cast<int64_t>(100 * kXudpQueueMax));
    assoc->close();
    settle();
    EXPECT_NE(log().find("queue full"), std::string::npos);
}

TEST_F(XudpAssociationTest, ClosedWhileDiallingSendsNothing) {
    make();
    holdDial = true;
    send(ipv4(1, 53), {1});
    settle();
    assoc->close();
    releaseDial();
    // The held dial still completes and creates a link. The association must then close it without
    // writing, or the connection would leak.
    ASSERT_TRUE(runUntil([&] { return !links.empty() && links[0]->closed; }));
    EXPECT_TRUE(links[0]->sent.empty());
}

TEST_F(XudpAssociationTest, QuietConnectionIsKeptAliveThenEndedWhenIdle) {
    // Keep-alive after 30 ms, idle end after 500 ms, grace of 100 ms. Keep-alives must not count
    // as activity, otherwise one every 30 ms would put off the idle end forever.
    make(std::string(vless::kFlowVision), XudpTimings{30ms, 500ms, 100ms});
    send(ipv4(1, 53), {1});
    ASSERT_TRUE(runUntil([&] { return !links.empty(); }));
    links[0]->answerFin = false;  // closed all the same, once the grace is over
    ASSERT_TRUE(runUntil([&] { return links[0]->closed; }));
    EXPECT_TRUE(links[0]->shut);
    auto frames = decodeAll(links[0]->allSent());
    // The least expected is New, one KeepAlive and End. About 16 keep-alives fit into 500 ms, but
    // the number depends on scheduling, so only a lower bound is checked.
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames.front().status, xudp::FrameStatus::New);
    EXPECT_EQ(frames[1].status, xudp::FrameStatus::KeepAlive);
    EXPECT_EQ(frames.back().status, xudp::FrameStatus::End);
    // A new datagram after that opens a new session on a new connection.
    send(ipv4(1, 53), {2});
    ASSERT_TRUE(runUntil([&] { return links.size() == 2 && !links[1]->sent.empty(); }));
    EXPECT_EQ(decodeAll(links[1]->sent[0]).at(0).status, xudp::FrameStatus::New);
    assoc->close();
    settle();
}

TEST_F(XudpAssociationTest, ConnectionTheServerEndsIsDialledAnew) {
    struct Case {
        const char* what;
        Bytes downlink;  // empty: the stream ends
    };
    // The bad frame announces 0x7fff = 32767 bytes of metadata and brings two. The association has
    // to give up the connection instead of waiting for the rest.
    for (const Case& c : {Case{"end frame", serverFrame(xudp::FrameStatus::End, {})},
                          Case{"bad frame", Bytes{0x7f, 0xff, 0, 0}}, Case{"stream end", {}}}) {
        SCOPED_TRACE(c.what);
        links.clear();
        dials = 0;
        make();
        send(ipv4(1, 53), {1});
        ASSERT_TRUE(runUntil([&] { return !links.empty() && !links[0]->sent.empty(); }));
        if (c.downlink.empty()) {
            links[0]->eof = true;
            // Setting eof directly does not wake a waiting receive as push does, so the timer is
            // cancelled by hand.
            links[0]->wake.cancel();
        } else {
            links[0]->push(c.downlink);
        }
        // The next datagram has to wait for this close; sent earlier, it could still go out on the
        // old link.
        ASSERT_TRUE(runUntil([&] { return links[0]->closed; }));
        send(ipv4(1, 53), {2});
        ASSERT_TRUE(runUntil([&] { return links.size() == 2 && !links[1]->sent.empty(); }));
        EXPECT_EQ(decodeAll(links[1]->sent[0]).at(0).status, xudp::FrameStatus::New);
        assoc->close();
        settle();
    }
}

}  // namespace
}  // namespace tarvik::proxy

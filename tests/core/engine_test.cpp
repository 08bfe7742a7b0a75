/*
 * Drives Engine over a fake proxy core and a fake tunnel bridge that write their calls into one
 * shared journal, so the order of calls across both can be checked. Taking the journal also
 * empties it, which is why some cases take it once just to discard what the setup recorded.
 * Failures are injected by giving a fake an error text before Start, and they stay set until
 * cleared.
 */
#include "core/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/fake_ports.h"

namespace tarvik::core {
namespace {

using tarvik::testing::FakeProxyCore;
using tarvik::testing::FakeTunBridge;
using tarvik::testing::Journal;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Members are built in this order and destroyed in reverse, so the engine goes while the fakes and
// the journal it works with still exist.
struct EngineTest : ::testing::Test {
    Journal journal;
    FakeProxyCore core{journal};
    FakeTunBridge bridge{journal};
    Engine engine{core, bridge};
};

TEST_F(EngineTest, StartRunsCoreThenBridgeAndStopTearsDownDeviceStackCore) {
    core.uplink = 1234;
    core.downlink = 5678;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(engine.Start("{}"), std::nullopt);
    std::string startLog = ::testing::internal::GetCapturedStderr();
    // ElementsAre demands exactly these entries in this order: the core is started before the
    // bridge is pointed at its port 1080, and the stack is created last, on the open device.
    EXPECT_THAT(journal.take(), ElementsAre("load json", "create", "start", "log level warning",
                                            "proxy socks5 127.0.0.1 1080", "forwarder",
                                            "open tun tarvik0 1500", "create stack"));
    EXPECT_THAT(startLog, HasSubstr("core: xray up in "));
    EXPECT_THAT(startLog, HasSubstr("core: tun tarvik0 up\n"));
    EXPECT_THAT(startLog, HasSubstr("core: ready in "));

    EXPECT_TRUE(engine.Running());
    EXPECT_EQ(engine.Traffic("up"), 1234);
    // Only the exact text "up" reads the uplink; anything else, even "Up" or an empty text, reads
    // the downlink.
    for (const char* dir : {"down", "DOWN", "", "Up"}) EXPECT_EQ(engine.Traffic(dir), 5678) << dir;

    engine.Stop();
    // The device closes before the stack, and the stack is waited for before the core it sends to
    // is closed.
    EXPECT_THAT(journal.take(), ElementsAre("close tun", "close stack", "wait stack", "close"));
    EXPECT_FALSE(engine.Running());
    // The fake still holds 1234, so the zero shows that a stopped engine no longer passes its
    // counters on.
    EXPECT_EQ(engine.Traffic("up"), 0);
    EXPECT_EQ(engine.Traffic("down"), 0);
}

TEST_F(EngineTest, SecondStartFailsAndLeavesTheTunnelAlone) {
    core.uplink = 7;
    ASSERT_EQ(engine.Start("{}"), std::nullopt);
    journal.take();
    auto err = engine.Start("{}");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "already running");
    // The empty journal shows that the second start was refused before it touched either fake.
    EXPECT_TRUE(journal.take().empty());
    EXPECT_TRUE(engine.Running());
    EXPECT_EQ(engine.Traffic("up"), 7);
}

// Each failure gives its prefix and leaves nothing open, so a later start can succeed.
TEST_F(EngineTest, FailuresArePrefixedAndLeaveNothingOpen) {
    struct Case {
        const char* name;
        std::function<void()> inject;
        std::string want;
        std::vector<std::string> cleanup;  // journal entries that must appear after the failure
    };
    // What must be closed depends on how far Start got. After a failed load or create there is no
    // instance to close; a failed start still closes the instance already created; a failed stack
    // also has to close the device opened just before.
    const std::vector<Case> cases = {
        {"load",
         [&] { core.failLoad = "unexpected end of input"; },
         "config: unexpected end of input",
         {}},
        {"create", [&] { core.failCreate = "unknown protocol"; }, "xray: unknown protocol", {}},
        {"start",
         [&] { core.failStart = "listen tcp 127.0.0.1:1080: address already in use"; },
         "xray start: listen tcp 127.0.0.1:1080: address already in use",
         {"close"}},
        {"proxy",
         [&] { bridge.failProxy = "unsupported scheme"; },
         "proxy: unsupported scheme",
         {"close"}},
        {"open",
         [&] { bridge.failOpen = "operation not permitted"; },
         "tun device: operation not permitted",
         {"close"}},
        {"stack",
         [&] { bridge.failStack = "no memory"; },
         "netstack: no memory",
         {"close tun", "close"}},
    };
    for (const auto& c : cases) {
        // Clears the failure of the round before, which would otherwise strike first and hide the
        // one injected now.
        core.failLoad = core.failCreate = core.failStart = "";
        bridge.failProxy = bridge.failOpen = bridge.failStack = "";
        c.inject();
        journal.take();
        ::testing::internal::CaptureStderr();
        auto err = engine.Start("{}");
        ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(err) << c.name;
        EXPECT_EQ(err->text, c.want) << c.name;
        EXPECT_FALSE(engine.Running()) << c.name;
        auto events = journal.take();
        for (const auto& want : c.cleanup) {
            EXPECT_THAT(events, ::testing::Contains(want)) << c.name;
        }
        // Contains compares whole entries, so "close" here means the core and would not match
        // "close tun".
        if (c.cleanup.empty()) {
            EXPECT_THAT(events, ::testing::Not(::testing::Contains("close")));
        }
    }
    // Nothing was left half-open: a clean start works afterwards.
    core.failLoad = core.failCreate = core.failStart = "";
    bridge.failProxy = bridge.failOpen = bridge.failStack = "";
    EXPECT_EQ(engine.Start("{}"), std::nullopt);
    engine.Stop();
}

TEST_F(EngineTest, InvalidDocumentNamesTheCoreComplaint) {
    auto err = engine.Start("{not json");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "config: invalid JSON");
    // The prefix is only in the outer text; the cause keeps the core's own words.
    ASSERT_TRUE(err->cause);
    EXPECT_EQ(err->cause->text, "invalid JSON");
}

TEST_F(EngineTest, DocumentWithoutStatisticsReadsZero) {
    core.withStats = false;
    // A counter that is not zero proves that the fake's number is not read without statistics.
    core.uplink = 99;
    ASSERT_EQ(engine.Start("{}"), std::nullopt);
    EXPECT_EQ(engine.Traffic("up"), 0);
    EXPECT_EQ(engine.Traffic("down"), 0);
    engine.Stop();
}

TEST_F(EngineTest, StopWithNothingRunningOnlyLogs) {
    ::testing::internal::CaptureStderr();
    // Stopping an idle engine is no error and reaches neither fake.
    engine.Stop();
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(out, HasSubstr("core: stopped\n"));
    EXPECT_TRUE(journal.take().empty());
}

TEST_F(EngineTest, VersionJoinsTheThreeNumbers) {
    EXPECT_EQ(engine.XrayVersion(), "9.8.7");
}

// Readers keep working while another thread starts and stops the engine.
TEST_F(EngineTest, ConcurrentReadersDuringStartStop) {
    // The values read depend on timing and are not checked; the case is there to expose a crash, a
    // hang or a data race.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            (void)engine.Running();
            (void)engine.Traffic("up");
        }
    });
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 50; i++) {
        ASSERT_EQ(engine.Start("{}"), std::nullopt);
        engine.Stop();
    }
    ::testing::internal::GetCapturedStderr();
    done = true;
    reader.join();
}

}  // namespace
}  // namespace tarvik::core

/*
 * Runs Engine against a fake data path, so starting, stopping and failing can be checked without a
 * real tun device or proxy core. The fake writes each step it is asked for into a journal shared
 * with the test, and its public members set the traffic it reports and the step that fails.
 * Journal::take() returns the entries and empties the journal, so each comparison covers only what
 * happened since the last one. The log is checked by capturing standard error around the calls.
 */
#include "helper/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/fake_ports.h"

namespace tarvik::helper {
namespace {

using tarvik::testing::FakeDataPath;
using tarvik::testing::Journal;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The user id is no UUID and Start still succeeds with it: neither Engine nor the fake checks the
// settings.
config::TunnelSettings settings() {
    config::TunnelSettings s;
    s.serverAddress = "203.0.113.7";
    s.serverPort = 443;
    s.userId = "user";
    return s;
}

// The order of the members matters: dataPath refers to journal and engine to dataPath, so each is
// built after what it uses and destroyed before it.
struct EngineTest : ::testing::Test {
    Journal journal;
    FakeDataPath dataPath{journal};
    Engine engine{dataPath};
};

TEST_F(EngineTest, StartRunsTheDataPathAndStopTearsDownDeviceStackCore) {
    dataPath.carried = {1234, 5678};
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(engine.Start(settings()), std::nullopt);
    std::string startLog = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(journal.take(), ElementsAre("open tun tarvik0 1500", "start core", "start stack"));
    EXPECT_EQ(dataPath.lastSettings.serverAddress, "203.0.113.7");
    EXPECT_THAT(startLog, HasSubstr("core: tun tarvik0 up\n"));
    // The text stops before the duration, which differs from run to run.
    EXPECT_THAT(startLog, HasSubstr("core: ready in "));

    EXPECT_TRUE(engine.Running());
    EXPECT_EQ(engine.traffic().up, 1234);
    EXPECT_EQ(engine.traffic().down, 5678);

    engine.Stop();
    // Not the start order reversed, which would be stack, core, tun: the device is closed first.
    EXPECT_THAT(journal.take(), ElementsAre("close tun", "stop stack", "stop core"));
    EXPECT_FALSE(engine.Running());
    // The test has not reset the fake's figures, so the zeros come from the tunnel being stopped.
    EXPECT_EQ(engine.traffic().up, 0);
    EXPECT_EQ(engine.traffic().down, 0);
}

TEST_F(EngineTest, SecondStartFailsAndLeavesTheTunnelAlone) {
    dataPath.carried.up = 7;
    ASSERT_EQ(engine.Start(settings()), std::nullopt);
    // Drops the first start's entries, so the empty journal below speaks for the second start
    // alone.
    journal.take();
    auto err = engine.Start(settings());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "already running");
    EXPECT_TRUE(journal.take().empty());
    EXPECT_TRUE(engine.Running());
    EXPECT_EQ(engine.traffic().up, 7);
}

// A failed start says which part failed and leaves nothing running, so a later one succeeds.
TEST_F(EngineTest, FailuresLeaveNothingRunning) {
    // inject points at one of the fake's failure texts. While that string is not empty its step
    // fails with it, and want is the same text behind the prefix naming the step.
    struct Case {
        const char* name;
        std::string* inject;
        std::string want;
    };
    const Case cases[] = {
        {"open", &dataPath.failOpen, "tun device: operation not permitted"},
        {"core", &dataPath.failCore, "xray start: operation not permitted"},
        {"stack", &dataPath.failStack, "netstack: operation not permitted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *c.inject = "operation not permitted";
        ::testing::internal::CaptureStderr();
        auto err = engine.Start(settings());
        ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(err);
        EXPECT_EQ(err->text, c.want);
        EXPECT_FALSE(engine.Running());
        EXPECT_EQ(engine.traffic().up, 0);
        // Left set, the open failure would also stop the next case before it reached the core.
        c.inject->clear();
    }
    journal.take();
    EXPECT_EQ(engine.Start(settings()), std::nullopt);
    engine.Stop();
}

TEST_F(EngineTest, StopWithNothingRunningOnlyLogs) {
    ::testing::internal::CaptureStderr();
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
    // The reader's results are ignored because either state is valid at any moment; the test is
    // that the calls neither crash nor hang, and a thread sanitizer can watch them for races.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            (void)engine.Running();
            (void)engine.traffic();
        }
    });
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 50; i++) {
        ASSERT_EQ(engine.Start(settings()), std::nullopt);
        engine.Stop();
    }
    ::testing::internal::GetCapturedStderr();
    // Set before join(), since the reader loops until it sees the flag and join() would otherwise
    // never return.
    done = true;
    reader.join();
}

}  // namespace
}  // namespace tarvik::helper

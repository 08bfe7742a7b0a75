/*
 * Runs SleepWatch against a private dbus-daemon that it finds through DBUS_SYSTEM_BUS_ADDRESS, and
 * then against an address where no bus listens. In the first case the test emits logind's
 * PrepareForSleep on its own connection, the watch's callback counts wake-ups, and tearing the
 * watch down is timed. The variable is process-wide and has to be set before a watch is
 * constructed, so both cases set it first and unset it at the end.
 */
#include "app/sleep_watch.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include "tests/support/needs.h"

namespace tarvik::app {
namespace {

using namespace std::chrono_literals;

// A private message bus standing in for the system one, with logind's name on a connection of
// the test's own.
class PrivateBus {
  public:
    PrivateBus() {
        char tmpl[] = "/tmp/tarvik-bus-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        address_ = "unix:path=" + (dir_ / "bus").string();
        pid_ = ::fork();
        // The child only execs or leaves through _exit, so the test program's exit handlers and
        // buffered output are not run a second time in it.
        if (pid_ == 0) {
            std::string arg = "--address=" + address_;
            ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
                     arg.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The socket appears some time after the fork, so its path is polled for up to 3000 x 10
        // ms = 30 s. Running out is not reported here; actAsLogind then fails to connect.
        for (int i = 0; i < 3000 && !std::filesystem::exists(dir_ / "bus"); ++i)
            std::this_thread::sleep_for(10ms);
    }
    ~PrivateBus() {
        if (conn_) g_object_unref(conn_);
        // A failed fork leaves -1 here, and kill(-1) would signal every process the user may
        // signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::filesystem::remove_all(dir_);
    }
    const std::string& address() const { return address_; }

    // Connects and takes logind's name; false when the bus is not there.
    bool actAsLogind() {
        conn_ = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!conn_) return false;
        GVariant* r = g_dbus_connection_call_sync(
            conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!r) return false;
        g_variant_unref(r);
        return true;
    }
    void prepareForSleep(bool sleeping) {
        // The null destination makes this a broadcast, which reaches whoever has subscribed.
        // Emitting only queues the message, so the flush sends it before returning.
        g_dbus_connection_emit_signal(conn_, nullptr, "/org/freedesktop/login1",
                                      "org.freedesktop.login1.Manager", "PrepareForSleep",
                                      g_variant_new("(b)", sleeping), nullptr);
        g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
    }

  private:
    std::filesystem::path dir_;
    std::string address_;
    pid_t pid_ = -1;
    GDBusConnection* conn_ = nullptr;
};

TEST(SleepWatch, ReportsWakingUpAndStopsPromptly) {
#if defined(__SANITIZE_THREAD__)
    // The test command leaves this case out of its ThreadSanitizer stage by filter.
    TARVIK_MISSING(
        "a build without ThreadSanitizer (the bus library's threads are not instrumented)");
#endif
    PrivateBus bus;
    if (!bus.actAsLogind()) TARVIK_MISSING("dbus-daemon");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    std::atomic<int> wakeUps{0};
    auto watch = std::make_unique<SleepWatch>([&] { ++wakeUps; });
    // Its subscription is made on its own thread: announce until it is heard.
    for (int i = 0; i < 300 && wakeUps == 0; ++i) {
        // False means the machine has woken up. Signals sent before the subscription exists are
        // lost, hence up to 300 tries; several may be heard, so the count is only compared with
        // zero.
        bus.prepareForSleep(false);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GT(wakeUps, 0);

    auto t0 = std::chrono::steady_clock::now();
    watch.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(SleepWatch, WithoutASystemBusReportsNothingAndEnds) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tarvik-test-bus", 1);
    std::atomic<int> wakeUps{0};
    {
        // The watch is destroyed at the closing brace, which has to return although no bus was
        // ever reached.
        SleepWatch watch([&] { ++wakeUps; });
    }
    EXPECT_EQ(wakeUps, 0);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace tarvik::app

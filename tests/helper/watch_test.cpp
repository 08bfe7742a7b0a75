// The watchers: the resolver file in a temporary directory, and (as root) links, addresses and
// routes in a network namespace of the test's own, so that the host's network plays no part.
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"
#include "helper/fileio.h"
#include "helper/netwatch.h"
#include "helper/resolv_watch.h"
#include "helper/tools.h"
#include "tests/support/in_child.h"
#include "tests/support/needs.h"

namespace tarvik::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tarvik::testing::inChild;

// How long any awaited call may take; far beyond any debounce used here.
constexpr auto kBound = 30s;
// A debounce that never ends within a test.
constexpr std::chrono::milliseconds kForever = 1h;

// A watcher's calls, each with a note its callback took at the time.
class Calls {
  public:
    void add(std::string note = {}) {
        std::lock_guard lock(mu_);
        notes_.push_back(std::move(note));
        cv_.notify_all();
    }
    size_t count() {
        std::lock_guard lock(mu_);
        return notes_.size();
    }
    std::vector<std::string> notes() {
        std::lock_guard lock(mu_);
        return notes_;
    }
    // Waits for more than n calls in all.
    bool waitMoreThan(size_t n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, kBound, [&] { return notes_.size() > n; });
    }
    // Waits for a call that took this note.
    bool waitForNote(const std::string& note) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, kBound, [&] {
            return std::find(notes_.begin(), notes_.end(), note) != notes_.end();
        });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> notes_;
};

class TempDir {
  public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "tarvik-watch-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) path = tmpl;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path.empty()) fs::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    fs::path path;
};

void writeFile(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Writes a sibling and renames it over p, as most resolver tools do.
void replaceFile(const fs::path& p, const std::string& text) {
    fs::path tmp = p.string() + ".new";
    writeFile(tmp, text);
    fs::rename(tmp, p);
}

// What a callback sees of the file: its bytes, or "<missing>".
std::string contentOf(const fs::path& p) {
    auto text = readWholeFile(p.string(), 1 << 20);
    return text ? *text : "<missing>";
}

// ---- ResolvWatch ----

class ResolvWatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(tmp.path.empty());
        etc = tmp.path / "etc";
        fs::create_directory(etc);
        file = etc / "resolv.conf";
        writeFile(file, "old\n");
    }

    // A watcher on `file` whose calls note the file's content.
    std::unique_ptr<ResolvWatch> watch(ResolvWatch::Timing timing = {}) {
        auto w = ResolvWatch::start(
            file.string(), [this] { calls.add(contentOf(file)); }, timing);
        EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error().text);
        return w.ok() ? std::move(w.value()) : nullptr;
    }

    TempDir tmp;
    fs::path etc, file;
    Calls calls;
};

TEST_F(ResolvWatchTest, EachWayOfChangingTheFileIsSeen) {
    auto w = watch();
    ASSERT_TRUE(w);
    struct Step {
        const char* what;
        std::function<void()> change;
        std::string seen;  // the content the call after the change must find
    };
    const Step steps[] = {
        {"truncate and write", [&] { writeFile(file, "written\n"); }, "written\n"},
        {"rename over", [&] { replaceFile(file, "renamed\n"); }, "renamed\n"},
        {"delete", [&] { fs::remove(file); }, "<missing>"},
        {"create", [&] { writeFile(file, "created\n"); }, "created\n"},
        {"hard link over",
         [&] {
             writeFile(etc / "staged", "linked\n");
             fs::remove(file);
             fs::create_hard_link(etc / "staged", file);
         },
         "linked\n"},
    };
    for (const auto& s : steps) {
        s.change();
        EXPECT_TRUE(calls.waitForNote(s.seen)) << s.what;
    }
}

TEST_F(ResolvWatchTest, OtherFilesInTheDirectoryAreIgnored) {
    // No debounce: a call for a wrong event would come at once, before the write that counts.
    auto w = watch({0ms, 0ms});
    ASSERT_TRUE(w);
    for (int i = 0; i < 20; ++i) {
        for (const char* name : {"resolv.conf.bak", "resolv.con", "xresolv.conf", "hosts"})
            writeFile(etc / name, "noise\n");
        fs::rename(etc / "hosts", etc / "hosts.moved");
        fs::remove(etc / "resolv.conf.bak");
        fs::create_directory(etc / "resolv.conf.d");
        fs::remove(etc / "resolv.conf.d");
    }
    writeFile(file, "mine\n");

    ASSERT_TRUE(calls.waitMoreThan(0));
    EXPECT_EQ(calls.notes().front(), "mine\n");
}

TEST_F(ResolvWatchTest, ReplacingTheSymlinkIsSeen) {
    // The link points into another directory; tools replace the link, not the target.
    fs::path run = tmp.path / "run";
    fs::create_directory(run);
    writeFile(run / "a.conf", "a\n");
    writeFile(run / "b.conf", "b\n");
    fs::remove(file);
    fs::create_symlink(run / "a.conf", file);

    auto w = watch();
    ASSERT_TRUE(w);
    fs::create_symlink(run / "b.conf", etc / "resolv.conf.new");
    fs::rename(etc / "resolv.conf.new", file);
    EXPECT_TRUE(calls.waitForNote("b\n"));
}

// A write into the file behind a symlink (or a bind mount, as in a network namespace) never
// shows on the path's directory; the file's own watch sees it, also after a replacement.
TEST_F(ResolvWatchTest, WritesIntoTheFileBehindTheLinkAreSeen) {
    fs::path run = tmp.path / "run";
    fs::create_directory(run);
    writeFile(run / "a.conf", "a\n");
    writeFile(run / "b.conf", "b\n");
    fs::remove(file);
    fs::create_symlink(run / "a.conf", file);

    auto w = watch();
    ASSERT_TRUE(w);
    writeFile(run / "a.conf", "a written\n");
    EXPECT_TRUE(calls.waitForNote("a written\n"));
    fs::create_symlink(run / "b.conf", etc / "resolv.conf.new");
    fs::rename(etc / "resolv.conf.new", file);
    EXPECT_TRUE(calls.waitForNote("b\n"));
    writeFile(run / "b.conf", "b written\n");
    EXPECT_TRUE(calls.waitForNote("b written\n"));
}

TEST_F(ResolvWatchTest, DirectoryMovedAwayIsSeen) {
    auto w = watch();
    ASSERT_TRUE(w);
    fs::rename(etc, tmp.path / "etc.old");
    EXPECT_TRUE(calls.waitForNote("<missing>"));
}

TEST_F(ResolvWatchTest, CallbackMayRewriteTheFile) {
    // Like the helper putting its resolvers back: the rewrite gives one more call, which then
    // finds its own content and leaves the file alone.
    const std::string ours = "nameserver 1.1.1.1\n";
    auto w = ResolvWatch::start(file.string(), [&] {
        std::string now = contentOf(file);
        calls.add(now);
        if (now != ours) writeFile(file, ours);
    });
    ASSERT_TRUE(w.ok()) << w.error().text;
    writeFile(file, "nameserver 192.0.2.1\n");
    ASSERT_TRUE(calls.waitForNote(ours));
    EXPECT_EQ(calls.notes().front(), "nameserver 192.0.2.1\n");
    EXPECT_EQ(contentOf(file), ours);
}

TEST_F(ResolvWatchTest, DestructorDoesNotWaitForAPendingCall) {
    auto w = watch({kForever, kForever});
    ASSERT_TRUE(w);
    writeFile(file, "pending\n");
    auto t0 = Clock::now();
    w.reset();
    EXPECT_LT(Clock::now() - t0, kBound);  // not the hour the debounce would take
    EXPECT_EQ(calls.count(), 0u);
}

TEST(ResolvWatchStart, PathsThatCannotBeWatched) {
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    writeFile(tmp.path / "plain", "x\n");
    for (const std::string& path :
         {std::string(), (tmp.path / "").string(), (tmp.path / "missing" / "resolv.conf").string(),
          (tmp.path / "plain" / "resolv.conf").string(), (tmp.path / "..").string()}) {
        auto w = ResolvWatch::start(path, [] {});
        EXPECT_FALSE(w.ok()) << "'" << path << "'";
    }
}

// ---- resolvConfIsResolvedStub ----

TEST(ResolvedStub, Cases) {
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    fs::create_directories(tmp.path / "etc");
    const std::string stub = "# managed\nnameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n";
    writeFile(tmp.path / "stub-content", stub);
    // resolved's upstream file, inside the tree.
    fs::create_directories(tmp.path / "run/systemd/resolve");
    writeFile(tmp.path / "run/systemd/resolve/resolv.conf", "nameserver 192.0.2.53\n");

    enum Kind { Link, File, Nothing };
    struct Case {
        const char* name;
        Kind kind;
        std::string text;  // the link's target or the file's content
        bool inTree;       // judged with the temporary directory standing in for "/"
        bool want;
    };
    const std::string big = std::string((1 << 20) + 1, '#') + "\nnameserver 127.0.0.53\n";
    const Case cases[] = {
        {"absolute link to the stub", Link, "/run/systemd/resolve/stub-resolv.conf", false, true},
        // resolved's upstream file: its servers are asked directly, past resolved.
        {"link to resolved's upstream file", Link, "/run/systemd/resolve/resolv.conf", true, false},
        {"relative link to resolved's upstream file", Link, "../run/systemd/resolve/resolv.conf",
         true, false},
        {"link that climbs back out", Link, "/run/systemd/resolve/../../../etc/hosts", false,
         false},
        {"link to a look-alike directory", Link, "/run/systemd/resolvex/stub-resolv.conf", false,
         false},
        {"link to the directory itself", Link, "/run/systemd/resolve", false, false},
        {"link elsewhere", Link, "/run/NetworkManager/resolv.conf", false, false},
        {"link to a file that names the stub", Link, (tmp.path / "stub-content").string(), false,
         true},
        // From <tmp>/etc, "../run/..." is <tmp>/run/..., not /run/...
        {"relative link, real tree", Link, "../run/systemd/resolve/stub-resolv.conf", false, false},
        {"relative link, inside the tree", Link, "../run/systemd/resolve/stub-resolv.conf", true,
         true},
        {"relative link climbing past the top", Link,
         "../../../run/systemd/resolve/stub-resolv.conf", true, true},
        {"relative link below etc", Link, "run/systemd/resolve/stub-resolv.conf", true, false},
        {"absolute link, inside the tree", Link, "/run/systemd/resolve/stub-resolv.conf", true,
         true},
        {"stub address", File, stub, false, true},
        {"second stub address", File, "nameserver 127.0.0.54\n", false, true},
        {"both stub addresses, CRLF, trailing words", File,
         "nameserver 127.0.0.53 # local\r\nnameserver\t127.0.0.54\r\n", false, true},
        {"stub and a LAN server", File, "nameserver 127.0.0.53\nnameserver 192.168.1.1\n", false,
         false},
        {"LAN server only", File, "nameserver 192.168.1.1\n", false, false},
        {"look-alike address", File, "nameserver 127.0.0.530\n", false, false},
        {"comments only", File, "# nameserver 127.0.0.53\n; nameserver 127.0.0.53\n", false, false},
        {"options only", File, "options edns0\nsearch 127.0.0.53\n", false, false},
        {"empty", File, "", false, false},
        {"too large to be a resolver file", File, big, false, false},
        {"missing", Nothing, "", false, false},
        {"dangling link elsewhere", Link, "/nonexistent/resolv.conf", false, false},
    };
    for (const auto& c : cases) {
        fs::path p = tmp.path / "etc" / "resolv.conf";
        std::error_code ignored;
        fs::remove(p, ignored);
        if (c.kind == Link) fs::create_symlink(c.text, p);
        if (c.kind == File) writeFile(p, c.text);
        bool got = c.inTree ? resolvConfIsResolvedStubIn(tmp.path.string(), "/etc/resolv.conf")
                            : resolvConfIsResolvedStub(p.string());
        EXPECT_EQ(got, c.want) << c.name;
    }
}

// ---- NetWatch ----

// The same in a network namespace of its own, which needs root.
std::string inFreshNetns(const std::function<std::string()>& body) {
    if (::geteuid() != 0) return "skip: root";
    if (!foundOnPath("ip")) return "skip: ip on PATH";
    return inChild([&]() -> std::string {
        if (::unshare(CLONE_NEWNET) != 0)
            return std::string("skip: a network namespace of its own: ") + std::strerror(errno);
        return body();
    });
}

// "" when ip succeeds, else the command and its output.
std::string ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = runProcess(argv, toolOptions(Output::Capture));
    return toolSucceeded(r) ? "" : joinArgs(argv) + ": " + trimSpace(toolOutput(r)) + "; ";
}

// Runs ip over a file of commands, one per line.
std::string ipBatch(const std::vector<std::string>& lines) {
    std::string path = "/tmp/tarvik-watch-batch-" + std::to_string(::getpid());
    std::ofstream f(path);
    for (const auto& l : lines) f << l << "\n";
    f.close();
    std::string err = ip({"-batch", path});
    ::unlink(path.c_str());
    return err;
}

// Adds a link that stays down: a dummy, or a bridge where the kernel has no dummies.
std::string addLink(const std::string& name) {
    if (ip({"link", "add", name, "type", "dummy"}).empty()) return "";
    return ip({"link", "add", name, "type", "bridge"});
}

bool linkExists(const char* name) {
    return ::if_nametoindex(name) != 0;
}

bool skipped(const std::string& out) {
    return out.rfind("skip: ", 0) == 0;
}

TEST(NetWatch, StartsUnprivilegedAndStopsPromptly) {
    auto w = NetWatch::start([] {});
    ASSERT_TRUE(w.ok()) << w.error().text;
    auto t0 = Clock::now();
    w.value().reset();
    EXPECT_LT(Clock::now() - t0, kBound);  // not the hour the debounce would take
}

TEST(NetWatch, EachKindOfChangeGivesACall) {
    std::string out = inFreshNetns([]() -> std::string {
        Calls calls;
        auto w = NetWatch::start([&] { calls.add(); }, {50ms, 1s});
        if (!w) return w.error().text;
        bool v6 = fs::exists("/proc/net/if_inet6");
        struct Step {
            const char* what;
            std::vector<std::string> args;  // for ip; none: add the link
            bool v6;
        };
        // The link stays down throughout: no carrier or address work of the kernel's own can
        // come late and stand in for a step's call.
        const Step steps[] = {
            {"link", {}, false},
            {"link change", {"link", "set", "d0", "mtu", "1400"}, false},
            {"IPv4 address", {"addr", "add", "10.77.0.1/24", "dev", "d0"}, false},
            {"IPv6 address", {"-6", "addr", "add", "fd00:77::1/64", "dev", "d0", "nodad"}, true},
            {"IPv4 route", {"route", "add", "blackhole", "10.78.0.0/24"}, false},
            {"IPv6 route", {"-6", "route", "add", "blackhole", "fd00:78::/64"}, true},
            {"IPv4 route removed", {"route", "del", "blackhole", "10.78.0.0/24"}, false},
            {"link removed", {"link", "del", "d0"}, false},
        };
        std::string report;
        for (const auto& s : steps) {
            if (s.v6 && !v6) continue;
            size_t before = calls.count();
            if (auto err = s.args.empty() ? addLink("d0") : ip(s.args); !err.empty()) return err;
            if (!calls.waitMoreThan(before)) report += std::string("no call: ") + s.what + "; ";
        }
        return report;
    });
    if (skipped(out)) TARVIK_MISSING(out.substr(6));
    EXPECT_EQ(out, "");
}

TEST(NetWatch, BurstGivesFewCalls) {
    std::string out = inFreshNetns([]() -> std::string {
        Calls calls;
        // Each call notes whether the marker link existed by then.
        auto w = NetWatch::start([&] { calls.add(linkExists("mark0") ? "marked" : ""); });
        if (!w) return w.error().text;
        std::vector<std::string> adds;
        for (int i = 0; i < 20; ++i)
            adds.push_back("route add blackhole 10.80." + std::to_string(i) + ".0/24");
        if (auto err = ipBatch(adds); !err.empty()) return err;
        if (!calls.waitMoreThan(0)) return "no call";
        // Every call made before the marker appeared was for the burst alone.
        if (auto err = addLink("mark0"); !err.empty()) return err;
        if (!calls.waitForNote("marked")) return "no call after the marker";
        auto notes = calls.notes();
        return std::to_string(std::count(notes.begin(), notes.end(), ""));
    });
    if (skipped(out)) TARVIK_MISSING(out.substr(6));
    int burstCalls = std::atoi(out.c_str());
    EXPECT_GE(burstCalls, 1) << out;
    EXPECT_LE(burstCalls, 3) << out;
}

TEST(NetWatch, QuietAndMaxDelayEachEndABurst) {
    // With the other bound out of reach, a call can only come from the one under test.
    const NetWatch::Timing timings[] = {{100ms, kForever}, {kForever, 100ms}};
    for (const auto& t : timings) {
        std::string out = inFreshNetns([&]() -> std::string {
            Calls calls;
            auto w = NetWatch::start([&] { calls.add(); }, t);
            if (!w) return w.error().text;
            if (auto err = addLink("d0"); !err.empty()) return err;
            return calls.waitMoreThan(0) ? "" : "no call";
        });
        if (skipped(out)) TARVIK_MISSING(out.substr(6));
        EXPECT_EQ(out, "") << "quiet " << t.quiet.count() << "ms, max " << t.maxDelay.count()
                           << "ms";
    }
}

// Messages the kernel dropped for want of room, over the namespace's netlink sockets.
long netlinkDrops() {
    std::ifstream f("/proc/net/netlink");
    std::string line;
    std::getline(f, line);  // the heading
    long drops = 0;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string col[9];
        for (auto& c : col) in >> c;
        drops += std::atol(col[8].c_str());
    }
    return drops;
}

TEST(NetWatch, KeepsWorkingAfterTheKernelDropsMessages) {
    std::string out = inFreshNetns([]() -> std::string {
        Calls calls;
        std::mutex mu;
        std::condition_variable cv;
        bool released = false;
        // The first call holds the watcher's thread, so that nothing drains the socket.
        auto w = NetWatch::start(
            [&] {
                calls.add(linkExists("mark0") ? "marked" : "");
                std::unique_lock lock(mu);
                cv.wait_for(lock, kBound, [&] { return released; });
            },
            {0ms, 0ms});
        if (!w) return w.error().text;
        if (auto err = addLink("d0"); !err.empty()) return err;
        if (!calls.waitMoreThan(0)) return "no first call";

        std::vector<std::string> adds;
        for (int i = 0; i < 4000; ++i)
            adds.push_back("route add blackhole 10." + std::to_string(100 + i / 256) + "." +
                           std::to_string(i % 256) + ".0/24");
        if (auto err = ipBatch(adds); !err.empty()) return err;
        long drops = netlinkDrops();
        {
            std::lock_guard lock(mu);
            released = true;
        }
        cv.notify_all();
        if (drops == 0) return "skip: a netlink socket that overflows under 4000 route changes";

        if (auto err = addLink("mark0"); !err.empty()) return err;
        return calls.waitForNote("marked") ? "" : "no call after the overflow";
    });
    if (skipped(out)) TARVIK_MISSING(out.substr(6));
    EXPECT_EQ(out, "");
}

TEST(NetWatch, DestructorDoesNotWaitForAPendingCall) {
    std::string out = inFreshNetns([]() -> std::string {
        Calls calls;
        auto w = NetWatch::start([&] { calls.add(); }, {kForever, kForever});
        if (!w) return w.error().text;
        if (auto err = addLink("d0"); !err.empty()) return err;
        auto t0 = Clock::now();
        w.value().reset();
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
        std::string report;
        if (took > kBound) report += "destructor took " + std::to_string(took.count()) + "ms; ";
        if (calls.count() != 0) report += "called anyway; ";
        return report;
    });
    if (skipped(out)) TARVIK_MISSING(out.substr(6));
    EXPECT_EQ(out, "");
}

TEST(WatchStart, ReportsDescriptorsThatCannotBeOpened) {
    // No descriptor left to open: both must say so rather than start half a watcher.
    std::string out = inChild([]() -> std::string {
        rlimit none{0, 0};
        if (::setrlimit(RLIMIT_NOFILE, &none) != 0) return "skip: a lower RLIMIT_NOFILE";
        std::string report;
        auto n = NetWatch::start([] {});
        report += n ? "netwatch started; " : n.error().text + "; ";
        auto r = ResolvWatch::start("/etc/resolv.conf", [] {});
        report += r ? "resolv watch started; " : r.error().text + "; ";
        return report;
    });
    if (skipped(out)) TARVIK_MISSING(out.substr(6));
    EXPECT_EQ(out, "netlink socket: Too many open files; inotify: Too many open files; ");
}

}  // namespace
}  // namespace tarvik::helper

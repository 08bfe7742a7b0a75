// The helper's clients: the caps on connections, the rate-limited refusal log, the peer's pidfd,
// and a flood of connections from one user while root asks for the status.
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "helper/client_limits.h"
#include "helper/clients.h"
#include "helper/peer.h"
#include "helper/polkit.h"
#include "helper/refusal_log.h"
#include "helper/server.h"
#include "helper/unix_socket.h"
#include "tests/support/fake_ports.h"
#include "tests/support/needs.h"

namespace tarvik::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;

TEST(ClientLimits, CapsPerUserAndOverallWithRoomForRoot) {
    ClientLimits limits(ClientCaps{.total = 6, .perUid = 2, .rootReserve = 2});
    std::vector<ClientTicket> held;
    auto admit = [&](uid_t uid) {
        ClientTicket t;
        Admission a = limits.admit(uid, t);
        if (a == Admission::Admitted) held.push_back(std::move(t));
        return a;
    };
    using A = Admission;
    struct Step {
        uid_t uid;
        Admission want;
    };
    for (auto [uid, want] : std::vector<Step>{
             {1000, A::Admitted},
             {1000, A::Admitted},
             {1000, A::UidCap},  // one user's share
             {1001, A::Admitted},
             {1001, A::Admitted},
             {1002, A::TotalCap},  // the rest is root's
             {0, A::Admitted},
             {0, A::Admitted},
             {0, A::TotalCap},  // root too stops at the overall cap
         }) {
        EXPECT_EQ(admit(uid), want) << "uid " << uid;
    }
    EXPECT_EQ(limits.active(), 6u);

    held.erase(held.begin());  // one of 1000's ends: its place is any non-root user's
    EXPECT_EQ(limits.active(), 5u);
    EXPECT_EQ(admit(1002), A::Admitted);
    EXPECT_EQ(admit(1000), A::TotalCap);
    held.clear();
    EXPECT_EQ(limits.active(), 0u);
    EXPECT_EQ(admit(1002), A::Admitted);
}

TEST(RefusalLog, BurstThenCountThenSummary) {
    std::vector<std::string> lines;
    auto now = RefusalLog::Clock::time_point{} + 1h;
    RefusalLog log({.burst = 3,
                    .window = 1000ms,
                    .sink = [&](const std::string& l) { lines.push_back(l); },
                    .now = [&] { return now; }});
    for (int i = 0; i < 10; ++i) log.refused("r" + std::to_string(i));
    EXPECT_EQ(lines, (std::vector<std::string>{"r0", "r1", "r2"}));

    now += 999ms;
    log.flush();  // the window is not over: nothing yet
    EXPECT_EQ(lines.size(), 3u);
    now += 1ms;
    log.flush();
    EXPECT_EQ(lines.back(), "7 more refused");
    log.refused("r10");
    EXPECT_EQ(lines.back(), "r10");

    now += 5s;
    log.flush();  // nothing was counted: no summary
    EXPECT_EQ(lines.size(), 5u);
}

TEST(PeerProcess, ParsesProcFiles) {
    struct PidCase {
        std::string text;
        std::optional<long> pid;
    };
    for (const auto& c : std::vector<PidCase>{
             {"pos:\t0\nflags:\t02000002\nmnt_id:\t15\nino:\t1057\nPid:\t4242\nNSpid:\t4242\n",
              4242},
             {"Pid:\t-1\n", -1},
             {"Pid:\t\n", std::nullopt},
             {"NSpid:\t7\n", std::nullopt},
             {"Pid:\t12x\n", std::nullopt},
             {"Pid:\t99999999999\n", std::nullopt},
         }) {
        auto got = parsePidfdPid(c.text);
        EXPECT_EQ(got.ok() ? std::optional<long>(*got) : std::nullopt, c.pid) << c.text;
    }

    struct UidCase {
        std::string text;
        std::optional<uid_t> uid;
    };
    for (const auto& c : std::vector<UidCase>{
             {"Name:\tx\nUmask:\t0022\nUid:\t1000\t65534\t1000\t1000\nGid:\t0\t0\t0\t0\n", 65534},
             {"Uid:\t0\t0\t0\t0\n", 0},
             {"Uid:\t1000\n", std::nullopt},
             {"Gid:\t1\t2\t3\t4\n", std::nullopt},
             {"Uid:\t1\t4294967295\t1\t1\n", std::nullopt},
             {"Uid:\t1\t-2\t1\t1\n", std::nullopt},
         }) {
        auto got = polkit::parseEffectiveUid(c.text);
        EXPECT_EQ(got.ok() ? std::optional<uid_t>(*got) : std::nullopt, c.uid) << c.text;
    }
}

// The pidfd names the process that connected: once that one is gone, its pid no longer passes
// for it, whoever gets the number next.
TEST(PeerProcess, PidfdFollowsTheConnectingProcess) {
    // A socketpair's peer is the process that made it: this one.
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    UniqueFd ours(sv[0]), theirs(sv[1]);
    int status = 0;
    auto self = peerProcess(ours.get());
    ASSERT_TRUE(self.ok()) << self.error().text;
    EXPECT_EQ(self->cred.pid, ::getpid());
    if (!self->pidfd) TARVIK_MISSING("a kernel with SO_PEERPIDFD");
    EXPECT_FALSE(stillSameProcess(*self).has_value());
    auto subject = polkit::peerSubject(*self);
    ASSERT_TRUE(subject.ok()) << subject.error().text;
    EXPECT_EQ(subject->pid, ::getpid());
    EXPECT_EQ(subject->uid, ::geteuid());

    // A listener in this process and a client in a child that exits after connecting.
    char dir[] = "/tmp/tarvik-peer-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/s";
    auto listener = listenUnix(path);
    ASSERT_TRUE(listener.ok()) << listener.error().text;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    pid_t client = ::fork();
    ASSERT_GE(client, 0);
    if (client == 0) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::_exit(rc == 0 ? 0 : 1);
    }
    UniqueFd conn(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(conn.valid());
    auto peer = peerProcess(conn.get());
    ASSERT_EQ(::waitpid(client, &status, 0), client);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (peer.ok()) {  // the peer may already be gone by the time we ask, which is refused too
        EXPECT_EQ(peer->cred.pid, client);
        auto gone = stillSameProcess(*peer);
        ASSERT_TRUE(gone.has_value());
        EXPECT_EQ(gone->text, "peer process " + std::to_string(client) + " is gone");
        EXPECT_FALSE(polkit::peerSubject(*peer).ok());
    }
    fs::remove_all(dir);
}

// ---- a flood of connections against the real accept loop ----

size_t procStatusField(const std::string& key) {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);) {
        if (line.rfind(key + ":", 0) == 0) return std::stoul(line.substr(key.size() + 1));
    }
    return 0;
}

// A "system bus" that accepts connections and never says a word: every polkit question waits
// for its own timeout, the worst case for the server.
class SilentBus {
  public:
    explicit SilentBus(const std::string& path) {
        auto l = listenUnix(path);
        if (l.ok()) listener_ = std::move(*l);
        thread_ = std::thread([this] {
            for (;;) {
                int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                std::lock_guard lock(mu_);
                held_.emplace_back(fd);
            }
        });
    }
    ~SilentBus() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }

  private:
    UniqueFd listener_;
    std::thread thread_;
    std::mutex mu_;
    std::vector<UniqueFd> held_;
};

// One status request on a fresh connection; gives the reply line and how long it took.
std::pair<std::string, std::chrono::milliseconds> askStatus(const sockaddr_un& addr) {
    auto begin = std::chrono::steady_clock::now();
    UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval tv{10, 0};
    ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string reply;
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
        ::write(s.get(), "{\"cmd\":\"status\"}\n", 17) == 17) {
        char c;
        while (::read(s.get(), &c, 1) == 1 && c != '\n') reply.push_back(c);
    }
    return {reply, std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - begin)};
}

// As uid 65534: opens `count` connections, every other one sending garbage, holds them until
// the parent closes `hold`, then exits. Only system calls here: the parent has threads.
[[noreturn]] void floodChild(const sockaddr_un& addr, int count, int ready, int hold) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    static int fds[1024];
    int open = 0;
    for (int i = 0; i < count && i < 1024; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            continue;
        }
        if (i % 2 == 1) {
            ssize_t n = ::send(fd, "\x16\x03\x01garbage{\"cmd\"", 17, MSG_NOSIGNAL | MSG_DONTWAIT);
            (void)n;
        }
        fds[open++] = fd;
    }
    char c = 1;
    ssize_t n = ::write(ready, &c, 1);
    (void)n;
    n = ::read(hold, &c, 1);  // until the parent closes its end
    for (int i = 0; i < open; ++i) ::close(fds[i]);
    ::_exit(0);
}

TEST(Clients, FloodFromOneUserLeavesRootServed) {
    if (::geteuid() != 0) TARVIK_MISSING("root, to connect as another user");
    char tmpl[] = "/tmp/tarvik-clients-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    fs::path dir = tmpl;
    fs::permissions(dir, fs::perms(0755));
    SilentBus bus((dir / "bus").string());
    const char* savedBus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    std::string savedBusText = savedBus ? savedBus : "";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir / "bus").string()).c_str(), 1);

    testing::Journal journal;
    testing::FakeDataPath dataPath(journal);
    Engine engine(dataPath);
    Tunnel tunnel{.engine = engine, .recoveryFile = "", .st = {}};

    std::mutex logMu;
    std::vector<std::string> logLines;
    RefusalLog refusals({.burst = 5,
                         .window = 1000ms,
                         .sink =
                             [&](const std::string& l) {
                                 std::lock_guard lock(logMu);
                                 logLines.push_back(l);
                             },
                         .now = {}});
    Clients clients{.tunnel = tunnel,
                    .policy = {},
                    .limits = ClientLimits(),
                    .refusals = refusals,
                    .polkitTimeout = 2s,
                    .clientGone = {}};

    const std::string path = (dir / "tarvikd.sock").string();
    auto listener = listenUnix(path);
    ASSERT_TRUE(listener.ok()) << listener.error().text;
    ::chmod(path.c_str(), 0666);
    std::thread acceptor([&] { acceptClients(clients, listener->get()); });
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());

    const std::string idle = R"({"ok":true,"running":false,"up":0,"down":0,"version":"0.1.0"})";
    ASSERT_EQ(askStatus(addr).first, idle);
    const size_t threads0 = procStatusField("Threads");
    const size_t rss0 = procStatusField("VmRSS");

    // Four children of 500 connections each: 2000 from uid 65534.
    constexpr int kChildren = 4, kEach = 500;
    int ready[2], hold[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    std::vector<pid_t> children;
    auto floodStart = std::chrono::steady_clock::now();
    for (int i = 0; i < kChildren; ++i) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            floodChild(addr, kEach, ready[1], hold[0]);
        }
        children.push_back(pid);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    ::fcntl(ready[0], F_SETFL, O_NONBLOCK);

    // Root asks over and over while the flood comes in, and for a while after it is all in.
    size_t maxThreads = threads0, maxRss = rss0;
    std::chrono::milliseconds maxLatency{0};
    int readyChildren = 0, rounds = 0, roundsAfter = 0;
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (roundsAfter < 20 && std::chrono::steady_clock::now() < end) {
        auto [reply, took] = askStatus(addr);
        EXPECT_EQ(reply, idle) << "round " << rounds;
        maxLatency = std::max(maxLatency, took);
        maxThreads = std::max(maxThreads, procStatusField("Threads"));
        maxRss = std::max(maxRss, procStatusField("VmRSS"));
        char c;
        while (::read(ready[0], &c, 1) == 1) ++readyChildren;
        if (readyChildren == kChildren) ++roundsAfter;
        ++rounds;
        std::this_thread::sleep_for(50ms);
    }
    auto floodTime = std::chrono::steady_clock::now() - floodStart;
    EXPECT_EQ(readyChildren, kChildren) << "the flood did not get all its connections in";
    ::close(hold[1]);  // the children let go of their connections and exit
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ::close(ready[0]);

    // Every connection of the flood got its answer or was closed: the places are all free.
    for (auto until = std::chrono::steady_clock::now() + kWait;
         clients.limits.active() > 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(clients.limits.active(), 0u);
    refusals.flush();
    std::this_thread::sleep_for(1100ms);
    refusals.flush();

    std::cout << "flood: " << rounds << " status rounds, max latency " << maxLatency.count()
              << " ms, threads " << threads0 << " -> max " << maxThreads << ", VmRSS " << rss0
              << " -> max " << maxRss << " kB, flood took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(floodTime).count()
              << " ms\n";
    EXPECT_LT(maxLatency, 1000ms);
    // One user holds at most its share of threads; the bus thread comes on top.
    EXPECT_LE(maxThreads, threads0 + ClientCaps{}.perUid + 4);
    EXPECT_LT(maxRss, rss0 + 32 * 1024);
    {
        std::lock_guard lock(logMu);
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(floodTime).count() + 4;
        EXPECT_LE(logLines.size(), static_cast<size_t>(2 * 5 * seconds)) << "not rate-limited";
        EXPECT_TRUE(std::any_of(logLines.begin(), logLines.end(), [](const std::string& l) {
            return l.find(" more refused") != std::string::npos;
        }));
        EXPECT_TRUE(std::any_of(logLines.begin(), logLines.end(), [](const std::string& l) {
            return l.find("refused peer uid 65534 pid ") == 0 &&
                   l.find(": too many clients of this user") != std::string::npos;
        }));
    }

    ::shutdown(listener->get(), SHUT_RDWR);  // ends the accept loop
    acceptor.join();
    if (savedBus) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", savedBusText.c_str(), 1);
    } else {
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tarvik::helper

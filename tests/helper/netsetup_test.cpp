// The network setup against the stand-in ip/resolvectl, which record every argument vector.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/text.h"
#include "config/tunnel_document.h"

#include "helper/fileio.h"
#include "helper/recovery.h"
#include "helper/tools.h"
#include "helper/tunnel.h"
#include "tests/support/fake_ports.h"

namespace tarvik::helper {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;
using Calls = std::vector<Argv>;

constexpr char kServer[] = "203.0.113.7";
// The product's document for a server at that address, as the desktop program builds it.
std::string productConfig(const std::string& server) {
    config::Server s;
    s.IP = server;
    s.reality.PublicKey = "pk";
    s.reality.ShortID = "0123";
    s.reality.SNI = "front.example";
    return config::XrayConfig("secret-user-id", s);
}
const std::string kConfig = productConfig("203.0.113.7");
const std::string kTunnelText =
    "# Tarvik VPN: temporary resolvers while the tunnel is up; the original file is restored on "
    "disconnect.\nnameserver 1.1.1.1\nnameserver 1.0.0.1\n";
// Odd bytes on purpose: the restore must be byte-exact, not line- or text-exact.
const std::string kOriginalResolv =
    std::string("# site resolvers\r\nnameserver 192.0.2.53\n\0\xff\xfe", 43) +
    "search example.test";

// "ip route del X" -> {"ip", "route", "del", "X"}; no argument we run contains a blank.
Argv cmd(std::string_view line) {
    Argv argv;
    std::istringstream in{std::string(line)};
    for (std::string w; in >> w;) argv.push_back(w);
    return argv;
}

Calls cmds(std::initializer_list<std::string_view> lines) {
    Calls out;
    for (auto l : lines) out.push_back(cmd(l));
    return out;
}

// Cuts an expected sequence short, for a run that stops midway. n must not exceed the size of c,
// or resize would pad the list with empty commands.
Calls first(Calls c, size_t n) {
    c.resize(n);
    return c;
}

Calls operator+(Calls a, const Calls& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The tunnel's routes and rules of one family ("ip" or "ip -6").
Calls policyUp(const std::string& ip) {
    return cmds({ip + " route replace default dev tarvik0 table 29814",
                 ip + " rule add pref 29809 uidrange 61184-61184 table main",
                 ip + " rule add pref 29808 fwmark 0x7477 table main",
                 ip + " rule add pref 29810 table main suppress_prefixlength 0",
                 ip + " rule add pref 29811 not fwmark 0x7476 table 29814"});
}

Calls policyDown(const std::string& ip) {
    return cmds({ip + " rule del pref 29811 not fwmark 0x7476 table 29814",
                 ip + " rule del pref 29810 table main suppress_prefixlength 0",
                 ip + " rule del pref 29808", ip + " rule del pref 29809",
                 ip + " route del default dev tarvik0 table 29814"});
}

Calls operator+(Calls a, const Calls& b);

Calls upCommands(const std::string& server) {
    // The route to the server is looked up before anything is changed. The full list has 11
    // commands: 3 here, then 4 for IPv4 and 4 for IPv6. Tests that expect a start to break off
    // count from this order.
    Calls c = cmds({"ip -4 route get " + server, "ip addr add 10.66.0.2/24 dev tarvik0",
                    "ip link set dev tarvik0 up mtu 1500"});
    for (const auto& v : policyUp("ip")) c.push_back(v);
    for (const auto& v : policyUp("ip -6")) c.push_back(v);
    return c;
}

Calls routesDown() {
    // IPv6 goes first, the reverse of the start. A normal stop runs no command for the address or
    // the link; "ip link del" is added only in the recovery tests.
    Calls c = policyDown("ip -6");
    for (const auto& v : policyDown("ip")) c.push_back(v);
    return c;
}

// "status" is the probe whether resolved answers. The domain "~." routes lookups for all names to
// this link. The order matters for the cases where a step is refused.
const Calls kResolvedUp =
    cmds({"resolvectl status", "resolvectl dns tarvik0 1.1.1.1 1.0.0.1",
          "resolvectl domain tarvik0 ~.", "resolvectl default-route tarvik0 yes"});
// A single revert drops all of the link's settings in resolved, so the three set commands need no
// undo of their own.
const Calls kResolvedDown = cmds({"resolvectl revert tarvik0"});

std::string endpoints(const std::vector<Endpoint>& list) {
    std::string out;
    for (const auto& e : list) out += " allow " + e.host.address + ":" + std::to_string(e.port);
    return out;
}

// The firewall as the tunnel drives it, recorded. It outlives the helpers of one test, as the
// kernel's table outlives a killed helper.
struct FakeFirewall {
    std::vector<std::string> calls;
    // Plays the kernel's table: a successful apply sets it and remove clears it. Tests also clear
    // it by hand, as if someone had flushed the table.
    bool present = false;
    std::string refuse;  // apply fails with this text when set

    FirewallOps ops() {
        return FirewallOps{
            .apply = [this](const FirewallPolicy& p) -> Status {
                calls.push_back(
                    "apply " + p.serverIP + " " + std::to_string(p.serverPort) +
                    (p.allowLan ? " lan" : "") + " mark " + std::to_string(p.coreMark) + " uid " +
                    std::to_string(p.coreUid) + " user " + std::to_string(p.userUid) +
                    (p.resolvers.empty() ? "" : " dns " + config::joinResolvers(p.resolvers)) +
                    endpoints(p.userEndpoints));
                if (!refuse.empty()) return makeError(refuse);
                present = true;
                return std::nullopt;
            },
            .remove =
                [this] {
                    calls.push_back("remove");
                    present = false;
                },
            .present = [this] { return present; },
        };
    }
    std::vector<std::string> take() { return std::exchange(calls, {}); }
};

// The mark is the 0x7476 of the ip rules in decimal. "user 0" is what a start without a uid
// argument gives.
const std::string kApply = "apply 203.0.113.7 443 lan mark 29814 uid 61184 user 0";

// A file that cannot be opened reads as an empty string; calls() relies on that when no command
// has run. Binary mode keeps the NUL and the carriage return of kOriginalResolv intact.
std::string readFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Overwrites in place, so the file keeps its inode and a symlink would be followed. Tests that
// need a replaced file use a rename instead.
void writeFile(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The real interpreter behind "python3" (which may itself be a wrapper needing the full PATH):
// the stand-ins run on it while PATH holds nothing but the test's own directory.
const std::string& pythonInterpreter() {
    static const std::string path = [] {
        auto r = runProcess({"python3", "-c", "import sys; print(sys.executable)"},
                            toolOptions(Output::Capture));
        return toolSucceeded(r) ? trimSpace(r->output) : std::string();
    }();
    return path;
}

// Log lines (fd 2) while it lives, without the time prefix.
class LogCapture {
  public:
    // saved_ keeps the real stderr so the destructor can put it back. After dup2, descriptor 2
    // refers to the file by itself, so fd can be closed.
    explicit LogCapture(const fs::path& file) : file_(file) {
        saved_ = ::dup(STDERR_FILENO);
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~LogCapture() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    // A copy would restore and close the same saved descriptor a second time.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines written since the last call.
    std::vector<std::string> take() {
        // Reads the whole file again and skips the consumed_ bytes already handed out, so nothing
        // has to be truncated while descriptor 2 is still writing to it.
        std::string all = readFile(file_);
        std::vector<std::string> lines;
        std::istringstream in(all.substr(consumed_));
        consumed_ = all.size();
        // The prefix "15:04:05 " is 8 characters and a blank, hence 9. A line no longer than that
        // is kept whole.
        for (std::string l; std::getline(in, l);) lines.push_back(l.size() > 9 ? l.substr(9) : l);
        return lines;
    }

  private:
    fs::path file_;
    int saved_;
    size_t consumed_ = 0;
};

// The engine and its doubles: one set per simulated helper process.
struct Helper {
    testing::Journal journal;
    testing::FakeDataPath dataPath{journal};
    Engine engine{dataPath};
    Tunnel tun;
    Helper(const fs::path& record, const fs::path& resolv, FakeFirewall& fw)
        : tun{engine, record, resolv, {}, fw.ops(), 61184} {}
};

// Gives each test a directory of its own with a resolver file, a path for the record and a bin of
// fake tools. A test starts and stops the tunnel, then compares four traces: commands, firewall
// calls, file contents and log lines. Reading commands, logs or firewall calls uses them up, so
// the order of the checks matters, and a test that skips a phase must drain them first.
class NetSetup : public ::testing::Test {
  public:  // the case tables' setup functions reach in
    void SetUp() override {
        // Must come before PATH is changed below, since the search for the real interpreter needs
        // the full one.
        ASSERT_FALSE(pythonInterpreter().empty()) << "the stand-in ip needs python3";
        char tmpl[] = "/tmp/tarvik-netsetup-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        bin_ = dir_ / "bin";
        fs::create_directory(bin_);
        // These three links are all that can be found on the path. A test takes a tool away by
        // removing its link, which leaves the real script alone.
        fs::create_symlink(pythonInterpreter(), bin_ / "python3");
        fs::create_symlink(fs::path(TARVIK_FAKEBIN) / "ip", bin_ / "ip");
        fs::create_symlink(fs::path(TARVIK_FAKEBIN) / "resolvectl", bin_ / "resolvectl");
        resolv_ = dir_ / "resolv.conf";
        record_ = dir_ / "tarvikd.state";
        writeFile(resolv_, kOriginalResolv);

        savedPath_ = ::getenv("PATH") ? ::getenv("PATH") : "";
        ::setenv("PATH", bin_.c_str(), 1);
        // The helper has a tool path of its own besides the environment's PATH, so both are
        // narrowed here and both are put back in TearDown. Otherwise a test could reach the
        // machine's real ip.
        setToolPath(bin_.string());
        ::setenv("FAKE_LOG", (dir_ / "calls").c_str(), 1);
        ::unsetenv("FAKE_FAIL");
        ::unsetenv("FAKE_ROUTE_GET");

        // LogCapture::take cuts nine characters off each line and so depends on this clock format.
        log::setClock(log::Clock::TimeOfDay);  // "15:04:05 ", as in tarvikd
        logs_ = std::make_unique<LogCapture>(dir_ / "log");
        // Assigning keeps the object at its address, and it happens before the new Helper takes
        // its ops, so each round begins without a table.
        fw_ = FakeFirewall{};
        h_ = std::make_unique<Helper>(record_, resolv_, fw_);
    }

    void TearDown() override {
        // The helper goes first, while the fake tools, the paths and the log capture it may still
        // use are in place. The table tests call TearDown and SetUp again for each case, so both
        // must work repeatedly within one test.
        h_.reset();
        if (logs_ && HasFailure()) {
            // Standard output is not captured, so the log of a failed test can be printed while
            // the capture still runs.
            for (const auto& l : logs_->take()) std::cout << "  log: " << l << "\n";
        }
        logs_.reset();
        ::setenv("PATH", savedPath_.c_str(), 1);
        setToolPath(kToolPath);
        ::unsetenv("FAKE_LOG");
        ::unsetenv("FAKE_FAIL");
        ::unsetenv("FAKE_ROUTE_GET");
        // dir_ is empty when SetUp gave up before it had made a directory.
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    Tunnel& tun() { return h_->tun; }

    // The commands run since the last call, as argument vectors.
    Calls calls() {
        // The fake tools append one JSON array per run. A tool that was removed can write nothing,
        // so an attempt to run it does not show up here.
        Calls out;
        fs::path log = dir_ / "calls";
        std::istringstream in(readFile(log));
        for (std::string l; std::getline(in, l);)
            out.push_back(nlohmann::json::parse(l).get<Argv>());
        // Removing the log makes the next call start from nothing; the tools create it again when
        // needed.
        fs::remove(log);
        return out;
    }

    std::vector<std::string> logs() { return logs_->take(); }
    // Uses up all waiting lines, not just the one it returns, so a test that needs the earlier
    // ones must take logs() instead.
    std::string lastLog() {
        auto l = logs();
        return l.empty() ? "" : l.back();
    }

    void withoutResolvectl() { fs::remove(bin_ / "resolvectl"); }
    // The resolver file systemd-resolved keeps: the only one that makes resolved the way.
    void resolvedStub() { writeFile(resolv_, "nameserver 127.0.0.53\noptions edns0 trust-ad\n"); }
    // Each line holds a piece of a command line, "=" and the error the tool then prints. Two rules
    // are joined with a line feed. They stay in force until the next call or TearDown, so they
    // also hit a later start in the same test.
    void failing(const std::string& rules) { ::setenv("FAKE_FAIL", rules.c_str(), 1); }
    void routeGetPrints(const std::string& out) { ::setenv("FAKE_ROUTE_GET", out.c_str(), 1); }

    fs::path dir_, bin_, resolv_, record_;
    std::string savedPath_;
    std::unique_ptr<LogCapture> logs_;
    // Declared before h_ and therefore destroyed after it, as the helper's firewall functions
    // point into it.
    FakeFirewall fw_;
    std::unique_ptr<Helper> h_;
};

TEST_F(NetSetup, StartAndStopWithResolverFile) {
    withoutResolvectl();
    ASSERT_EQ(startTunnel(tun(), kConfig, kServer), std::nullopt);
    // Nothing from resolvectl follows, as the tool is gone and the resolver file is used. The
    // firewall calls are recorded in a list of their own, so this check says nothing about their
    // order among the commands.
    EXPECT_EQ(calls(), upCommands(kServer));
    EXPECT_EQ(fw_.take(), std::vector<std::string>{kApply});
    EXPECT_EQ(readFile(resolv_), kTunnelText);
    EXPECT_TRUE(isRunning(tun()));
    EXPECT_TRUE(h_->engine.Running());
    EXPECT_EQ(tun().st.serverIP, kServer);
    auto up = logs();
    ASSERT_FALSE(up.empty());
    EXPECT_EQ(up.back(), "tunnel up: server 203.0.113.7 via 192.0.2.1 dev eth0, dns file");

    stopTunnel(tun());
    EXPECT_EQ(calls(), routesDown());
    EXPECT_EQ(fw_.take(), std::vector<std::string>{"remove"});
    EXPECT_EQ(readFile(resolv_), kOriginalResolv);
    EXPECT_FALSE(isRunning(tun()));
    EXPECT_FALSE(h_->engine.Running());
    EXPECT_EQ(tun().st.serverIP, "");
    // The engine reports its end before the tunnel does. Both lines come out even though the
    // routes and DNS were checked above.
    EXPECT_EQ(logs(), (std::vector<std::string>{"core: stopped", "tunnel down"}));

    // Down already: no command, no line.
    stopTunnel(tun());
    EXPECT_EQ(calls(), Calls{});
    EXPECT_EQ(fw_.take(), std::vector<std::string>{});
    EXPECT_EQ(logs(), std::vector<std::string>{});
}

// The uid of the client that sent "start" is the one the listeners serve (besides root).
TEST_F(NetSetup, TheStartingUserReachesTheFirewall) {
    withoutResolvectl();
    // The fourth argument is the client's uid. It reaches the firewall's user field and leaves the
    // core's uid, 61184, as it was.
    ASSERT_EQ(startTunnel(tun(), kConfig, kServer, 1000), std::nullopt);
    EXPECT_EQ(fw_.take(),
              std::vector<std::string>{"apply 203.0.113.7 443 lan mark 29814 uid 61184 user 1000"});
    stopTunnel(tun());
}

TEST_F(NetSetup, TheDocumentsSettingsReachTheDataPath) {
    withoutResolvectl();
    ASSERT_EQ(startTunnel(tun(), kConfig, kServer), std::nullopt);
    const config::TunnelSettings& got = h_->dataPath.lastSettings;
    EXPECT_EQ(got.serverAddress, kServer);
    EXPECT_EQ(got.serverPort, 443);
    EXPECT_EQ(got.userId, "secret-user-id");
    EXPECT_EQ(config::documentText(got), kConfig) << "the settings are the whole of the document";
    stopTunnel(tun());
}

// The user's choices sent with "start": the local network closed, and their own resolvers in
// the firewall, the resolver file (kept there while up, taken away at stop and after a crash)
// or resolved.
TEST_F(NetSetup, TheNetworkSettingsReachTheFirewallAndDns) {
    auto net = networkSettingsFrom("off", "9.9.9.9, 2620:FE::FE");
    ASSERT_TRUE(net) << net.error().text;
    const std::string ours =
        "# Tarvik VPN: temporary resolvers while the tunnel is up; the original file is restored "
        "on disconnect.\nnameserver 9.9.9.9\nnameserver 2620:fe::fe\n";
    const auto waitFor = [&](const std::function<bool()>& cond) {
        for (int i = 0; i < 6000 && !cond(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return cond();
    };

    withoutResolvectl();
    ASSERT_EQ(startTunnel(tun(), kConfig, kServer, 1000, *net), std::nullopt);
    EXPECT_EQ(fw_.take(), std::vector<std::string>{"apply 203.0.113.7 443 mark 29814 uid 61184 "
                                                   "user 1000 dns 9.9.9.9,2620:fe::fe"});
    EXPECT_EQ(readFile(resolv_), ours);
    writeFile(resolv_, "nameserver 198.51.100.1\n");
    EXPECT_TRUE(waitFor([&] { return readFile(resolv_) == ours; }));
    stopTunnel(tun());
    EXPECT_EQ(readFile(resolv_), "nameserver 198.51.100.1\n");

    // Killed while up: the next helper knows our file by its first line.
    writeFile(resolv_, kOriginalResolv);
    ASSERT_EQ(startTunnel(tun(), kConfig, kServer, 1000, *net), std::nullopt);
    tun().st.resolvWatch.reset();
    {
        Helper next(record_, resolv_, fw_);
        recoverLeftovers(next.tun);
    }
    EXPECT_EQ(readFile(resolv_), kOriginalResolv);

    TearDown();
    SetUp();
    resolvedStub();
    ASSERT_EQ(startTunnel(tun(), kConfig, kServer, 1000, *net), std::nullopt);
    auto ran = calls();
    EXPECT_NE(std::find(ran.begin(), ran.end(),
                        std::vector<std::string>{"resolvectl", "dns", "tarvik0", "9.9.9.9",
                                                 "2620:fe::fe"}),
              ran.end());
    stopTunnel(tun());

    // Anything else is refused at the door, before a running tunnel is touched.
    for (auto [lan, dns] : {std::pair{"no", ""}, std::pair{"", "127.0.0.1"}}) {
        auto bad = networkSettingsFrom(lan, dns);
        EXPECT_FALSE(bad) << lan << dns;
    }
}

TEST_F(NetSetup, DnsBackendChoice) {
    struct Case {
        const char* name;
        std::function<void(NetSetup&)> setup;
        // The exact resolvectl commands expected after the 11 of ip. They show how far the attempt
        // got before it settled on a mode.
        Calls resolvectlUp;
        std::string mode;
    };
    // resolved is chosen when the resolver file points at its stub, the tool exists, "status"
    // succeeds and the servers are accepted; otherwise the file is used. A refused domain or
    // default-route does not change the choice, and all three set commands still run. In the last
    // case not even "status" runs, so the resolver file is looked at first.
    const Case cases[] = {
        {"no resolvectl",
         [](NetSetup& f) {
             f.resolvedStub();
             f.withoutResolvectl();
         },
         {},
         "file"},
        {"resolved not running",
         [](NetSetup& f) {
             f.resolvedStub();
             f.failing("resolvectl status=Failed to get global data: not found");
         },
         cmds({"resolvectl status"}), "file"},
        {"servers refused",
         [](NetSetup& f) {
             f.resolvedStub();
             f.failing("resolvectl dns=Failed to set DNS configuration: refused");
         },
         cmds({"resolvectl status", "resolvectl dns tarvik0 1.1.1.1 1.0.0.1"}), "file"},
        {"resolved", [](NetSetup& f) { f.resolvedStub(); }, kResolvedUp, "resolved"},
        {"domain and default-route refused",
         [](NetSetup& f) {
             f.resolvedStub();
             f.failing("resolvectl domain=no\nresolvectl default-route=no");
         },
         kResolvedUp, "resolved"},
        // resolved answers, but the machine asks the LAN resolver directly: names would pass
        // resolved by, so the file it is.
        {"resolved running beside a static file", [](NetSetup&) {}, {}, "file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture was already set up once by gtest. Each case throws that away and begins with
        // fresh files, tools and state.
        TearDown();
        SetUp();
        c.setup(*this);
        const std::string before = readFile(resolv_);
        ASSERT_EQ(startTunnel(tun(), kConfig, kServer), std::nullopt);
        EXPECT_EQ(calls(), upCommands(kServer) + c.resolvectlUp);
        EXPECT_EQ(tun().st.dns.mode, c.mode);
        // In resolved mode the resolver file must not be touched at all; it already leads to the
        // stub.
        EXPECT_EQ(readFile(resolv_), c.mode == "file" ? kTunnelText : before);
        EXPECT_EQ(lastLog(), "tunnel up: server 203.0.113.7 via 192.0.2.1 dev eth0, dns " + c.mode);

        stopTunnel(tun());
        // DNS is put back before the routes go. In file mode no revert is run, even in the case
        // where resolvectl had been tried and had refused the servers.
        EXPECT_EQ(calls(), (c.mode == "resolved" ? kResolvedDown : Calls{}) + routesDown());
        EXPECT_EQ(readFile(resolv_), before);
    }
}

TEST_F(NetSetup, UnreadableResolverFileLeavesDnsAlone) {
    withoutResolvectl();
    // The directory does not exist, so the file can be neither read nor created.
    tun().resolvConf = (dir_ / "missing" / "resolv.conf").string();
    ASSERT_EQ(startTunnel(tun(), kConfig, kServer), std::nullopt);
    // The start succeeds all the same, and the empty mode leaves the line ending in "dns " with a
    // blank.
    EXPECT_EQ(lastLog(), "tunnel up: server 203.0.113.7 via 192.0.2.1 dev eth0, dns ");
    stopTunnel(tun());
    // With no backup taken, stop must not make a file up.
    EXPECT_FALSE(fs::exists(tun().resolvConf));
}

// What the system does to the resolver file while the tunnel is up decides what comes back.
TEST_F(NetSetup, ResolverFileRewrittenWhileUp) {
    const std::string renewed = "# renewed lease\nnameserver 192.0.2.54\n";
    // The watch works on its own, so the tests poll for its effect: 6000 rounds of 5 ms, 30
    // seconds at most, ending as soon as the condition holds.
    const auto waitFor = [&](const std::function<bool()>& cond) {
        for (int i = 0; i < 6000 && !cond(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return cond();
    };
    withoutResolvectl();

    // Rewritten in place, then replaced by a rename: ours goes back each time, and the newest
    // system version is what stop restores.
    ASSERT_EQ(startTunnel(tun(), kConfig, kServer), std::nullopt);
    writeFile(resolv_, "nameserver 198.51.100.1\n");
    EXPECT_TRUE(waitFor([&] { return readFile(resolv_) == kTunnelText; }));
    // The rename puts a new inode at the path. A watch bound to the old file would miss this,
    // while the write above changes the file in place.
    writeFile(dir_ / "resolv.tmp", renewed);
    fs::rename(dir_ / "resolv.tmp", resolv_);
    EXPECT_TRUE(waitFor([&] { return readFile(resolv_) == kTunnelText; }));
    EXPECT_TRUE(waitFor([&] {
        // The record may be read at an awkward moment. A decode that fails counts as "not yet" and
        // the poll goes on.
        auto rec = decodeLeftovers(readFile(record_));
        return rec.ok() && rec->dns.backup == renewed;
    })) << "the record must follow, or a crash would restore the stale file";
    struct stat st {};
    ASSERT_EQ(::stat(resolv_.c_str(), &st), 0);
    // The file that went back in must stay readable for every user, since ordinary programs read
    // it to resolve names.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    stopTunnel(tun());
    EXPECT_EQ(readFile(resolv_), renewed);

    // A file that no longer holds our text at stop is the system's: left alone.
    writeFile(resolv_, kOriginalResolv);
    ASSERT_EQ(startTunnel(tun(), kConfig, kServer), std::nullopt);
    h_->tun.st.resolvWatch.reset();  // the system wins the race with the watch
    writeFile(resolv_, renewed);
    stopTunnel(tun());
    EXPECT_EQ(readFile(resolv_), renewed);
}

// A resolver file that is a symlink (to resolved's upstream file, or another manager's): the
// link is replaced by our file while up, its target is never written, and the very same link is
// back after a stop, after the system put it back meanwhile, and after a crash.
TEST_F(NetSetup, LinkedResolverFileIsReplacedAndPutBack) {
    const fs::path upstream = dir_ / "upstream-resolv.conf";
    const std::string upstreamText = "# resolved's upstream servers\nnameserver 192.0.2.53\n";
    const std::string target = "upstream-resolv.conf";  // relative, as distributions ship it
    writeFile(upstream, upstreamText);
    fs::remove(resolv_);
    fs::create_symlink(target, resolv_);
    // The symlink test is needed because readFile follows links: our text written through the link
    // into its target would otherwise look right.
    const auto ours = [&] { return !fs::is_symlink(resolv_) && readFile(resolv_) == kTunnelText; };
    // Back means a link again, with the same relative target text, and a target whose contents
    // never changed.
    const auto linkBack = [&] {
        return fs::is_symlink(resolv_) && fs::read_symlink(resolv_) == target &&
               readFile(upstream) == upstreamText;
    };

    ASSERT_EQ(startTunnel(tun(), kConfig, kServer), std::nullopt);
    // resolvectl is available here, but the linked file names an ordinary server and not the stub,
    // so the file mode is used.
    EXPECT_EQ(tun().st.dns.mode, "file");
    EXPECT_TRUE(ours());
    EXPECT_EQ(readFile(upstream), upstreamText);
    auto rec = decodeLeftovers(readFile(record_));
    ASSERT_TRUE(rec.ok()) << rec.error().text;
    // The record holds the link's target as written, not resolved to a full path, so that recovery
    // can make the identical link.
    EXPECT_EQ(rec->dns.link, target);

    // The system puts its link back while up: ours replaces it again.
    fs::remove(resolv_);
    fs::create_symlink(target, resolv_);
    bool back = false;
    // Polls for up to 30 seconds, as the watch reacts in its own time. The value is kept in back
    // so that the check below reports the result the loop saw.
    for (int i = 0; i < 6000 && !(back = ours()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(back);
    stopTunnel(tun());
    EXPECT_TRUE(linkBack());
    EXPECT_FALSE(fs::exists(resolv_.string() + ".tarvik"));

    // Killed while up: the next helper puts the same link back.
    ASSERT_EQ(startTunnel(tun(), kConfig, kServer), std::nullopt);
    // The first helper stays alive inside this process. Without this its watch would go on putting
    // our text back, against the recovery of the next one.
    tun().st.resolvWatch.reset();
    EXPECT_TRUE(ours());
    // Shares the record, the resolver file and the firewall with the first helper but has an
    // engine and a tunnel state of its own, like a new process.
    Helper next(record_, resolv_, fw_);
    recoverLeftovers(next.tun);
    EXPECT_TRUE(linkBack());
}

TEST_F(NetSetup, CreatedResolverFileIsWorldReadable) {
    withoutResolvectl();
    ASSERT_EQ(startTunnel(tun(), kConfig, kServer), std::nullopt);
    fs::remove(resolv_);
    // With this umask a newly created file would get 0600 at best (0666 without 077), so the
    // expected 0644 has to be set explicitly. The old mask is put back right after the stop, since
    // it applies to the whole process.
    mode_t old = ::umask(077);
    stopTunnel(tun());
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(resolv_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(NetSetup, RouteLookupOutput) {
    struct Case {
        const char* output;
        std::string logged;  // "via ... dev ..." in the log line
    };
    // When a keyword occurs twice the last one counts: the third output ends up with the gateway
    // and device of its second pair. Without a gateway the log line keeps its "via" and shows two
    // blanks.
    const Case cases[] = {
        {"203.0.113.7 via 192.0.2.1 dev eth0 src 192.0.2.10 uid 0 \n    cache \n",
         "via 192.0.2.1 dev eth0"},
        // Directly attached network: no gateway.
        {"203.0.113.7 dev eth1 src 192.0.2.10 uid 0 \n    cache \n", "via  dev eth1"},
        {"203.0.113.7 via 192.0.2.1 dev eth0 via 198.18.0.1 dev wlan0 src 198.18.0.2\n",
         "via 198.18.0.1 dev wlan0"},
        // A keyword without a following word changes nothing.
        {"203.0.113.7 via 192.0.2.1 dev eth0 via", "via 192.0.2.1 dev eth0"},
        {"203.0.113.7 via 192.0.2.1 dev eth0 dev", "via 192.0.2.1 dev eth0"},
    };
    withoutResolvectl();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        routeGetPrints(c.output);
        ASSERT_EQ(startTunnel(tun(), kConfig, kServer), std::nullopt);
        // The commands are the same for all outputs: the gateway and device found appear in the
        // log line, not in a route command.
        EXPECT_EQ(calls(), upCommands(kServer));
        EXPECT_EQ(lastLog(), "tunnel up: server 203.0.113.7 " + c.logged + ", dns file");
        stopTunnel(tun());
        EXPECT_EQ(calls(), routesDown());
    }
}

TEST_F(NetSetup, FailedStartLeavesNothingBehind) {
    const Calls lookup = cmds({"ip -4 route get 203.0.113.7"});
    const Calls device =
        cmds({"ip addr add 10.66.0.2/24 dev tarvik0", "ip link set dev tarvik0 up mtu 1500"});
    const std::vector<std::string> appliedAndRemoved{kApply, "remove"};
    struct Case {
        const char* name;
        std::function<void(NetSetup&)> setup;
        std::string server;
        std::string error;
        Calls commands;
        bool engineStarted;
        std::vector<std::string> firewall;
    };
    const Case cases[] = {
        {"server not an IPv4 address",
         [](NetSetup&) {},
         "bogus",
         "server_ip: not an IPv4 address",
         {},
         false,
         {}},
        {"server where the core must not go",
         [](NetSetup&) {},
         "127.0.0.1",
         "server_ip: not allowed: 127.0.0.1 (loopback)",
         {},
         false,
         {}},
        {"no device in the route",
         [](NetSetup& f) { f.routeGetPrints("unreachable 203.0.113.7 \n"); },
         kServer,
         "no route to server: cannot parse route: unreachable 203.0.113.7",
         lookup,
         false,
         {}},
        {"ip cannot be started",
         [](NetSetup& f) { fs::remove(f.bin_ / "ip"); },
         kServer,
         "no route to server: ",
         {},
         false,
         {}},
        {"firewall refused",
         [](NetSetup& f) { f.fw_.refuse = "firewall: Operation not supported"; },
         kServer,
         "firewall: Operation not supported",
         lookup,
         false,
         {kApply}},
        {"engine fails",
         [](NetSetup& f) { f.h_->dataPath.failCore = "listen 127.0.0.1:1080: in use"; }, kServer,
         "xray start: listen 127.0.0.1:1080: in use", lookup, true, appliedAndRemoved},
        {"address command fails",
         [](NetSetup& f) { f.failing("addr add=RTNETLINK answers: File exists"); }, kServer,
         "ip addr add 10.66.0.2/24 dev tarvik0: RTNETLINK answers: File exists",
         lookup + cmds({"ip addr add 10.66.0.2/24 dev tarvik0"}) + routesDown(), true,
         appliedAndRemoved},
        {"tunnel rule fails",
         [](NetSetup& f) { f.failing("rule add pref 29811=Error: Rule exists."); }, kServer,
         "ip rule add pref 29811 not fwmark 0x7476 table 29814: Error: Rule exists.",
         lookup + device + policyUp("ip") + routesDown(), true, appliedAndRemoved},
        {"tunnel table route fails",
         [](NetSetup& f) { f.failing("replace default=  Error: boom  "); }, kServer,
         "ip route replace default dev tarvik0 table 29814: Error: boom",
         lookup + device + first(policyUp("ip"), 1) + routesDown(), true, appliedAndRemoved},
        {"document other than the product's",
         [](NetSetup&) {},
         kServer,
         "config: not allowed: inbounds",
         {},
         false,
         {}},
        {"helper shutting down",
         [](NetSetup& f) { f.tun().st.closing = true; },
         kServer,
         "helper is shutting down",
         {},
         false,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.setup(*this);
        std::string config = std::string(c.name) == "document other than the product's"
                                 ? R"({"outbounds":[{"settings":{"vnext":[{"port":443}]}}]})"
                                 : productConfig(c.server);
        auto err = startTunnel(tun(), config, c.server);
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(err->text, c.error);
        EXPECT_EQ(calls(), c.commands);
        EXPECT_EQ(fw_.take(), c.firewall);
        EXPECT_FALSE(fw_.present) << "a machine that was open before must not stay blocked";
        EXPECT_FALSE(tun().st.blocked);
        EXPECT_FALSE(isRunning(tun()));
        EXPECT_FALSE(h_->engine.Running());
        EXPECT_EQ(!h_->journal.take().empty(), c.engineStarted);
        EXPECT_EQ(readFile(resolv_), kOriginalResolv);
        EXPECT_FALSE(fs::exists(record_));
        for (const auto& l : logs()) EXPECT_EQ(l.find("tunnel "), std::string::npos) << l;
    }
}

// A switch that fails leaves the machine held: the user believed it protected.
TEST_F(NetSetup, FailedSwitchKeepsTheMachineBlocked) {
    withoutResolvectl();
    ASSERT_EQ(startTunnel(tun(), kConfig, kServer), std::nullopt);
    fw_.take();
    // Set after the first start, so that just the lookup for the new server fails.
    failing("route get=Network is unreachable");
    auto err = startTunnel(tun(), productConfig("198.18.0.9"), "198.18.0.9");
    ASSERT_TRUE(err.has_value());
    // No call at all: the table of the first tunnel simply stays. The old tunnel itself is gone by
    // then, and with it the resolver change, as the checks below show.
    EXPECT_EQ(fw_.take(), std::vector<std::string>{});
    EXPECT_TRUE(fw_.present);
    EXPECT_TRUE(tun().st.blocked);
    EXPECT_FALSE(isRunning(tun()));
    EXPECT_EQ(readFile(resolv_), kOriginalResolv);

    // Only a client's stop lets the machine out again.
    stopTunnel(tun());
    EXPECT_EQ(fw_.take(), std::vector<std::string>{"remove"});
    EXPECT_FALSE(tun().st.blocked);
    EXPECT_EQ(lastLog(), "unblocked");
}

TEST_F(NetSetup, IPv6FailureLeavesIPv6Blocked) {
    resolvedStub();
    failing("ip -6 rule add=RTNETLINK answers: Address family not supported by protocol");
    ASSERT_EQ(startTunnel(tun(), kConfig, kServer), std::nullopt);
    // The firewall drops what would leave outside the tunnel, so the half-made IPv6 policy is
    // taken away again and IPv6 stays blocked.
    EXPECT_EQ(calls(), first(upCommands(kServer), 10) + policyDown("ip -6") + kResolvedUp);
    auto lines = logs();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "ipv6: ip -6 rule add pref 29809 uidrange 61184-61184 table main: "
                        "RTNETLINK answers: Address family not supported by protocol; IPv6 stays "
                        "blocked"),
              lines.end());
    EXPECT_TRUE(isRunning(tun()));
    EXPECT_TRUE(fw_.present);
    stopTunnel(tun());
    EXPECT_EQ(calls(), kResolvedDown + routesDown());
    EXPECT_FALSE(isRunning(tun()));
}

TEST_F(NetSetup, StartWhileUpTakesTheOldTunnelDownFirst) {
    withoutResolvectl();
    ASSERT_EQ(startTunnel(tun(), kConfig, kServer), std::nullopt);
    // Drains what the first start left, so the checks below see the switch alone.
    calls();
    logs();
    fw_.take();

    ASSERT_EQ(startTunnel(tun(), productConfig("198.18.0.9"), "198.18.0.9"), std::nullopt);
    // The old routes are gone before the new server is looked up, so the answer cannot come from
    // the old tunnel's table.
    EXPECT_EQ(calls(), routesDown() + upCommands("198.18.0.9"));
    // The firewall is replaced in one step, never removed in between.
    EXPECT_EQ(fw_.take(),
              std::vector<std::string>{"apply 198.18.0.9 443 lan mark 29814 uid 61184 user 0"});
    auto lines = logs();
    auto down = std::find(lines.begin(), lines.end(), "tunnel down");
    ASSERT_NE(down, lines.end());
    EXPECT_EQ(lines.back(), "tunnel up: server 198.18.0.9 via 192.0.2.1 dev eth0, dns file");
    EXPECT_EQ(tun().st.serverIP, "198.18.0.9");

    // The second backup must be the user's file again, not our own text.
    stopTunnel(tun());
    EXPECT_EQ(readFile(resolv_), kOriginalResolv);
}

// ---- crash recovery ----

TEST_F(NetSetup, RecordOnDiskWhileUp) {
    withoutResolvectl();
    ASSERT_EQ(startTunnel(tun(), kConfig, kServer), std::nullopt);

    struct stat st {};
    ASSERT_EQ(::stat(record_.c_str(), &st), 0);
    // The record contains a copy of the user's resolver file and is for its owner alone. The user
    // id from the document has no place in it, which the next check makes sure of.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string text = readFile(record_);
    EXPECT_EQ(text.find("secret-user-id"), std::string::npos);
    auto rec = decodeLeftovers(text);
    ASSERT_TRUE(rec.ok()) << rec.error().text;
    EXPECT_EQ(rec->serverIP, kServer);
    // The gateway and device come from the fake ip's own answer, since this test sets no other
    // output.
    EXPECT_EQ(rec->gateway, "192.0.2.1");
    EXPECT_EQ(rec->device, "eth0");
    EXPECT_EQ(rec->dns.mode, "file");
    EXPECT_EQ(rec->dns.backup, kOriginalResolv);
    // The temporary file became the record.
    for (const auto& e : fs::directory_iterator(dir_))
        EXPECT_EQ(e.path().filename().string().rfind("tarvikd.state.", 0), std::string::npos);

    stopTunnel(tun());
    EXPECT_FALSE(fs::exists(record_));
}

TEST_F(NetSetup, RecoveryAfterKillKeepsTheMachineBlocked) {
    struct Case {
        const char* name;
        std::function<void(NetSetup&)> setup;
        Calls commands;  // what the next helper runs
        std::string logged;
    };
    // A killed helper may leave its device behind, so recovery deletes it after the routes and
    // rules.
    const Calls tail = cmds({"ip link del tarvik0"});
    const std::string blocked = "; machine blocked until a client starts or stops";
    const Case cases[] = {
        {"resolver file", [](NetSetup& f) { f.withoutResolvectl(); }, routesDown() + tail,
         "recovered: dns file restored, tunnel routes for 203.0.113.7 removed" + blocked},
        {"resolved", [](NetSetup& f) { f.resolvedStub(); }, kResolvedDown + routesDown() + tail,
         "recovered: dns resolved reverted, tunnel routes for 203.0.113.7 removed" + blocked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.setup(*this);
        const std::string before = readFile(resolv_);
        ASSERT_EQ(startTunnel(tun(), kConfig, kServer), std::nullopt);
        calls();
        logs();
        fw_.take();

        // The helper dies without a stop, here in the middle of saving a record again; the
        // next one starts with fresh state, and the kernel still holds the firewall.
        tun().st.resolvWatch.reset();
        // A save goes through a temporary file named after the record with a suffix. Recovery must
        // clear away one that was cut short and still use the complete record beside it.
        fs::path partial = record_.string() + ".a1B2c3";
        writeFile(partial, "{\"server\"");
        Helper next(record_, resolv_, fw_);
        recoverLeftovers(next.tun);
        EXPECT_FALSE(fs::exists(partial));
        EXPECT_EQ(calls(), c.commands);
        EXPECT_EQ(readFile(resolv_), before);
        EXPECT_FALSE(fs::exists(record_));
        EXPECT_EQ(logs(), std::vector<std::string>{c.logged});
        // The table is still there, so it is kept as it is and not applied again.
        EXPECT_EQ(fw_.take(), std::vector<std::string>{});
        EXPECT_TRUE(fw_.present);
        EXPECT_TRUE(next.tun.st.blocked);

        // Killed again while blocked: the next one finds nothing to undo, and stays blocked.
        Helper third(record_, resolv_, fw_);
        recoverLeftovers(third.tun);
        EXPECT_EQ(calls(), Calls{});
        EXPECT_EQ(logs(), std::vector<std::string>{"recovered: no tunnel was left" + blocked});
        EXPECT_TRUE(third.tun.st.blocked);

        // A client's stop opens it.
        stopTunnel(third.tun);
        EXPECT_EQ(fw_.take(), std::vector<std::string>{"remove"});
        EXPECT_FALSE(third.tun.st.blocked);
        EXPECT_EQ(logs(), std::vector<std::string>{"unblocked"});
    }
}

// A signal (a service restart, an upgrade) is no "stop": the tunnel goes, the block stays.
TEST_F(NetSetup, ExitWhileUpKeepsTheBlockForTheNextHelper) {
    withoutResolvectl();
    ASSERT_EQ(startTunnel(tun(), kConfig, kServer), std::nullopt);
    calls();
    logs();
    fw_.take();

    // Undoes the same things as stopTunnel, but does not remove the firewall and leaves a record
    // with the blocked flag for the next helper.
    leaveTunnel(tun());
    EXPECT_EQ(calls(), routesDown());
    EXPECT_EQ(readFile(resolv_), kOriginalResolv);
    EXPECT_FALSE(h_->engine.Running());
    EXPECT_EQ(fw_.take(), std::vector<std::string>{});
    EXPECT_TRUE(fw_.present);
    EXPECT_EQ(logs(), (std::vector<std::string>{
                          "core: stopped", "tunnel down",
                          "exiting: the machine stays blocked until a client starts or stops"}));
    auto rec = decodeLeftovers(readFile(record_));
    ASSERT_TRUE(rec.ok()) << rec.error().text;
    EXPECT_TRUE(rec->blocked);
    EXPECT_EQ(rec->dns.backup, "") << "DNS is back already; its backup must not be written again";

    // The next helper has nothing to undo and says blocked; even a table flushed in between
    // comes back, with no way out at all.
    const std::string recovered =
        "recovered: the helper before stopped with the machine blocked; machine blocked until a "
        "client starts or stops";
    // The order of the rounds matters. Recovery uses the record up, and it is the first round's
    // leaveTunnel that writes the one the second round starts from.
    for (bool flushed : {false, true}) {
        SCOPED_TRACE(flushed ? "table flushed meanwhile" : "table still there");
        // With the table gone the record's flag is all that is left to say "blocked", so the
        // firewall must be applied anew, with no server and port 0.
        if (flushed) fw_.present = false;
        Helper next(record_, resolv_, fw_);
        recoverLeftovers(next.tun);
        EXPECT_EQ(calls(), Calls{});
        EXPECT_EQ(logs(), std::vector<std::string>{recovered});
        EXPECT_EQ(fw_.take(),
                  flushed ? std::vector<std::string>{"apply  0 lan mark 29814 uid 61184 user 0"}
                          : std::vector<std::string>{});
        EXPECT_TRUE(next.tun.st.blocked);
        EXPECT_FALSE(fs::exists(record_));
        if (!flushed) {
            // Blocked with no tunnel: a signal now leaves the record again, for the next round.
            leaveTunnel(next.tun);
            EXPECT_TRUE(decodeLeftovers(readFile(record_)).value().blocked);
            // Drops the line about exiting, which would otherwise turn up in the next round's
            // check.
            logs();
        }
    }
}

// Always require VPN: the machine is held whenever no tunnel is up (at once, after "stop",
// after a failed start, in the next helper), with the desktop user's allowances, until it is
// turned off.
TEST_F(NetSetup, AlwaysRequireHoldsTheMachineWheneverNoTunnelIsUp) {
    withoutResolvectl();
    UniqueFd state(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(state);
    tun().stateDir = state.get();
    const std::string held = "apply  0 mark 29814 uid 61184 user 1000 allow 192.0.2.10:443";

    auto on = lockdownFrom("on", "off", "192.0.2.10 443", 1000);
    ASSERT_TRUE(on);
    ASSERT_EQ(setLockdown(tun(), *on), std::nullopt);
    EXPECT_EQ(fw_.take(), std::vector<std::string>{held});
    EXPECT_TRUE(tun().st.blocked);
    EXPECT_TRUE(fs::exists(dir_ / kLockdownName));

    ASSERT_EQ(startTunnel(tun(), kConfig, kServer, 1000), std::nullopt);
    fw_.take();
    stopTunnel(tun());
    EXPECT_EQ(fw_.take(), std::vector<std::string>{held}) << "stop holds instead of opening";
    EXPECT_TRUE(tun().st.blocked);
    EXPECT_EQ(lastLog(), "blocked: always require VPN is on");

    // A start that fails goes back to the held machine, allowances and all.
    failing("addr add=RTNETLINK answers: File exists");
    EXPECT_NE(startTunnel(tun(), kConfig, kServer, 1000), std::nullopt);
    auto applied = fw_.take();
    ASSERT_FALSE(applied.empty());
    EXPECT_EQ(applied.back(), held);
    failing("");

    // The next helper takes the kept setting and holds.
    {
        Helper next(record_, resolv_, fw_);
        next.tun.stateDir = state.get();
        recoverLeftovers(next.tun);
        loadLockdownAtStart(next.tun);
        EXPECT_TRUE(next.tun.st.lockdown.on);
        EXPECT_TRUE(next.tun.st.blocked);
        auto calls = fw_.take();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), held);

        // Off opens at once.
        auto off = lockdownFrom("off", "", "", 1000);
        ASSERT_TRUE(off);
        ASSERT_EQ(setLockdown(next.tun, *off), std::nullopt);
        EXPECT_EQ(fw_.take(), std::vector<std::string>{"remove"});
        EXPECT_FALSE(next.tun.st.blocked);
    }

    // A record nobody can read holds the machine, with no allowances.
    writeFile(dir_ / kLockdownName, "{\"always_require\":");
    Helper third(record_, resolv_, fw_);
    third.tun.stateDir = state.get();
    loadLockdownAtStart(third.tun);
    EXPECT_TRUE(third.tun.st.blocked);
    EXPECT_EQ(fw_.take(), std::vector<std::string>{"apply  0 lan mark 29814 uid 61184 user 0"});

    // The record cannot be kept: nothing changes.
    fs::remove(dir_ / kLockdownName);
    fs::create_directory(dir_ / kLockdownName);
    EXPECT_NE(setLockdown(third.tun, *on), std::nullopt);
    EXPECT_EQ(fw_.take(), std::vector<std::string>{});
}

TEST_F(NetSetup, ExitWhileIdleLeavesNothing) {
    // With neither a tunnel nor a block no record may be written, or the next helper would start
    // by blocking an open machine.
    leaveTunnel(tun());
    EXPECT_EQ(calls(), Calls{});
    EXPECT_EQ(fw_.take(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(record_));
    EXPECT_EQ(logs(), std::vector<std::string>{});
}

TEST_F(NetSetup, UnusableRecordGetsTheGenericUndoAndABlock) {
    // The undo needs nothing from the record: the device, table and rule numbers are fixed. DNS is
    // left alone, as there is no backup to trust, and resolvectl is not run.
    const Calls generic = routesDown() + cmds({"ip link del tarvik0"});
    const std::string good =
        R"({"server":"203.0.113.7","gateway":"192.0.2.1","device":"eth0","dns":)";
    // The broken records carry a marker wherever a reader would meet the bad value, so the check
    // at the end shows that the log repeats none of the file's contents. "missing dns" cuts 7
    // characters, the length of the comma, the quoted key and the colon. A device beginning with
    // "-" is refused because ip could take it for an option.
    const std::pair<const char*, std::string> cases[] = {
        {"truncated", good.substr(0, 30)},
        {"empty", ""},
        {"not an object", "[\"SECRET-MARK\"]"},
        {"missing dns", good.substr(0, good.size() - 7) + "}"},
        {"backup not base64", good + R"({"mode":"file","backup":"SECRET-MARK!"}})"},
        {"unknown dns mode", good + R"({"mode":"SECRET-MARK","backup":""}})"},
        {"blocked not a flag", good + R"({"mode":"","backup":""},"blocked":"SECRET-MARK"})"},
        {"empty server, not blocked",
         R"({"server":"","gateway":"","device":"eth0","dns":{"mode":"","backup":""},"blocked":false})"},
        {"link without a file backup",
         good + R"({"mode":"resolved","backup":"","link":"/SECRET-MARK"}})"},
        {"option-like device",
         R"({"server":"203.0.113.7","gateway":"","device":"-SECRET-MARK","dns":{"mode":"","backup":""}})"},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        // All cases share one tunnel. The case before has put a table in place, and it must be
        // gone again for a new apply to be seen.
        fw_.present = false;
        writeFile(record_, content);
        recoverLeftovers(tun());
        EXPECT_EQ(calls(), generic);
        EXPECT_EQ(readFile(resolv_), kOriginalResolv);
        EXPECT_FALSE(fs::exists(record_));
        // A tunnel was up, so the machine is held even though the table had gone: with no
        // server at all.
        EXPECT_EQ(fw_.take(), std::vector<std::string>{"apply  0 lan mark 29814 uid 61184 user 0"});
        EXPECT_TRUE(tun().st.blocked);
        auto lines = logs();
        // One line tells the whole outcome. The reason stands in brackets after the fixed
        // beginning, which is all that is compared here.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("recovered: state file unusable (", 0), 0u) << lines[0];
        EXPECT_EQ(lines[0].find("SECRET-MARK"), std::string::npos) << lines[0];
    }
}

TEST_F(NetSetup, NoRecordNoRecovery) {
    recoverLeftovers(tun());
    tun().recoveryFile.clear();
    // With recovery on, this record would be unusable and bring the generic undo and a block. An
    // empty path switches that off, and the file is still there at the end.
    writeFile(record_, "{}");
    recoverLeftovers(tun());  // recovery disabled: the file is not even looked at
    EXPECT_EQ(calls(), Calls{});
    EXPECT_EQ(logs(), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(record_));
}

TEST(Leftovers, AnyBackupBytesSurviveTheRecord) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // The backup is stored as base64, which works in groups of three bytes. Lengths 0 to 4 go
    // through each padding: 1 and 4 leave one byte over, 2 leaves two, 0 and 3 none. 256 covers
    // every byte value, NUL included.
    for (size_t n : {0, 1, 2, 3, 4, 255, 256}) {
        // The empty gateway is deliberate: a directly attached server has none, and the record
        // must still be accepted.
        Leftovers l{"203.0.113.7", "", "eth0", {"file", all.substr(0, n)}, false};
        auto back = decodeLeftovers(encodeLeftovers(l));
        ASSERT_TRUE(back.ok()) << back.error().text;
        EXPECT_EQ(back->dns.backup, l.dns.backup) << n;
        EXPECT_EQ(back->gateway, "");
    }
}

}  // namespace
}  // namespace tarvik::helper

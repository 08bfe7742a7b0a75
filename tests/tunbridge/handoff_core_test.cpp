// The bridge's TCP handed to the proxy core in one process, as the data path runs them: a real
// TUN device in a network namespace of its own (unshare), the kernel's TCP as the app, the core
// with a direct outbound to a server on loopback. Bulk data both ways compared byte for byte,
// the half-closes in both orders, and resets passed on both ways. Root only; skipped otherwise
// (in the test command, a failure).
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "proxy/instance.h"
#include "tests/support/needs.h"
#include "tunbridge/device_stack.h"

namespace {

using namespace tarvik;
using namespace std::chrono_literals;

constexpr const char* kDevice = "tvho0";
constexpr const char* kRemote = "198.19.7.10";  // routed into the device
constexpr size_t kBulk = 16 << 20;
constexpr int kWaitMs = 30'000;  // far more than anything here takes, loaded or not

int failures = 0;

void check(bool ok, const std::string& what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
    if (!ok) ++failures;
}

bool run(const std::string& cmd) {
    return std::system(cmd.c_str()) == 0;
}

std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

void setTimeouts(int fd) {
    timeval tv{kWaitMs / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool sendAll(int fd, const std::vector<uint8_t>& data) {
    size_t at = 0;
    while (at < data.size()) {
        ssize_t n =
            ::send(fd, data.data() + at, std::min<size_t>(65536, data.size() - at), MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// Until the peer's FIN (true) or an error or reset (false, errno kept in err).
bool readToEnd(int fd, std::vector<uint8_t>& out, int* err = nullptr) {
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) return true;
        if (n < 0) {
            if (err) *err = errno;
            return false;
        }
        out.insert(out.end(), buf, buf + n);
    }
}

// Hands every connection to the core, to the loopback server whatever port the app dialled;
// UDP flows go to the core as they are.
class ToLoopback final : public tunbridge::Handoff {
  public:
    ToLoopback(proxy::Instance& core, uint16_t port) : core_(core), port_(port) {}
    void handTcp(const tunbridge::Endpoint&, UniqueFd coreEnd,
                 std::shared_ptr<HandoffSignal> signal) override {
        const uint8_t loopback[4] = {127, 0, 0, 1};
        core_.handOver(proxy::Address::ipv4(loopback, port_), std::move(coreEnd),
                       std::move(signal));
    }
    void handUdp(UniqueFd coreEnd) override { core_.handOverUdp(std::move(coreEnd)); }

  private:
    proxy::Instance& core_;
    uint16_t port_;
};

// A listener on 127.0.0.1 whose accepted connections go to `serve`, one thread each.
class Server {
  public:
    explicit Server(std::function<void(int)> serve) : serve_(std::move(serve)) {
        fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_.get(), 16);
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    // Serves the next connection on this thread.
    void serveOne() {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) != 1) return;
        UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c) return;
        setTimeouts(c.get());
        serve_(c.get());
    }
    uint16_t port = 0;

  private:
    UniqueFd fd_;
    std::function<void(int)> serve_;
};

UniqueFd dialThroughDevice(uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    setTimeouts(fd.get());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, kRemote, &a.sin_addr);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
    return fd;
}

struct Core {
    std::shared_ptr<proxy::Instance> instance;
    std::unique_ptr<ToLoopback> handoff;
    std::unique_ptr<tunbridge::DeviceStack> stack;
};

// The app's FIN first while the server still sends: the echo of everything comes back after it.
void appFinFirst(Core&, uint16_t port, Server& server) {
    std::thread t([&] { server.serveOne(); });
    auto up = randomBytes(kBulk, 1);
    std::vector<uint8_t> back;
    bool ended = false;
    UniqueFd app = dialThroughDevice(port);
    check(app.valid(), "app connects through the device");
    if (app) {
        std::thread reader([&] { ended = readToEnd(app.get(), back); });
        check(sendAll(app.get(), up), "app sends 16 MiB");
        ::shutdown(app.get(), SHUT_WR);
        reader.join();
    }
    t.join();
    check(ended && back == up,
          "echo byte-exact after the app's FIN (" + std::to_string(back.size()) + " bytes)");
}

// The server's FIN first while the app has not sent yet: the app's data still reaches it.
void serverFinFirst(Core&, uint16_t port, Server& server, std::vector<uint8_t>& got,
                    const std::vector<uint8_t>& down) {
    std::thread t([&] { server.serveOne(); });
    auto up = randomBytes(kBulk, 3);
    std::vector<uint8_t> received;
    UniqueFd app = dialThroughDevice(port);
    check(app.valid(), "app connects through the device");
    bool downEnded = app && readToEnd(app.get(), received);
    check(downEnded && received == down, "download byte-exact to the server's FIN");
    check(app && sendAll(app.get(), up), "app sends 16 MiB after the server's FIN");
    if (app) ::shutdown(app.get(), SHUT_WR);
    uint8_t end;
    check(app && ::recv(app.get(), &end, 1, 0) == 0, "orderly end once both FINs went");
    t.join();
    check(got == up,
          "upload byte-exact after the server's FIN (" + std::to_string(got.size()) + " bytes)");
}

void linger0(int fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace

int main() {
    if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0)
        return tarvik::testing::missingExit("handoff_core_test", "root and /dev/net/tun");
    if (unshare(CLONE_NEWNET) != 0)
        return tarvik::testing::missingExit("handoff_core_test", "a network namespace of its own");
    if (!run("ip link set lo up"))
        return tarvik::testing::missingExit("handoff_core_test", "ip (iproute2)");

    proxy::Document doc;
    proxy::Inbound socks;
    socks.protocol = proxy::Inbound::Protocol::Socks;
    socks.port = 0;
    doc.inbounds.push_back(socks);
    doc.outbounds.push_back(proxy::Outbound{});  // direct
    doc.stats = doc.statsOutboundUplink = doc.statsOutboundDownlink = true;
    doc.outbounds.front().tag = "direct";

    // What each case's server does with its connection.
    enum class Mode { Echo, SendFirst, ResetAtOnce, AwaitReset };
    std::atomic<Mode> mode{Mode::Echo};
    auto down = randomBytes(kBulk, 2);
    std::vector<uint8_t> got;
    int serverErr = 0;
    std::atomic<bool> firstByte{false};
    Server server([&](int fd) {
        switch (mode.load()) {
            case Mode::Echo: {
                uint8_t buf[65536];
                for (;;) {
                    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    if (::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
                }
                ::shutdown(fd, SHUT_WR);
                break;
            }
            case Mode::SendFirst:
                sendAll(fd, down);
                ::shutdown(fd, SHUT_WR);
                got.clear();
                readToEnd(fd, got);
                break;
            case Mode::ResetAtOnce:
                linger0(fd);
                break;  // the close resets
            case Mode::AwaitReset: {
                std::vector<uint8_t> ignored;
                serverErr = 0;
                uint8_t first;
                if (::recv(fd, &first, 1, 0) == 1) firstByte = true;
                readToEnd(fd, ignored, &serverErr);
                break;
            }
        }
    });

    Core core;
    auto created = proxy::Instance::create(doc);
    check(created.ok(), "core created");
    if (!created) return 1;
    core.instance = *created;
    check(!core.instance->start(), "core started");
    core.handoff = std::make_unique<ToLoopback>(*core.instance, server.port);
    auto tun = tunbridge::Tun::open(kDevice, 1500, true);
    check(tun.ok(), "device opened");
    if (!tun) return 1;
    auto proxyAddr = tunbridge::proxyAt("127.0.0.1", core.instance->boundPort(0));
    auto stack = tunbridge::DeviceStack::start(std::move(*tun), *proxyAddr, core.handoff.get());
    check(stack.ok(), "stack started");
    if (!stack) return 1;
    core.stack = std::move(*stack);
    check(run(std::string("ip addr add 10.77.0.2/24 dev ") + kDevice + " && ip route add " +
              "198.19.7.0/24 dev " + kDevice),
          "device addressed and routed");

    mode = Mode::Echo;
    appFinFirst(core, 8080, server);
    mode = Mode::SendFirst;
    serverFinFirst(core, 8081, server, got, down);

    // The server resets: the app sees a reset, not an orderly end.
    {
        mode = Mode::ResetAtOnce;
        std::thread t([&] { server.serveOne(); });
        UniqueFd app = dialThroughDevice(8082);
        std::vector<uint8_t> ignored;
        int err = 0;
        bool orderly = app && readToEnd(app.get(), ignored, &err);
        t.join();
        check(app && !orderly && err == ECONNRESET,
              std::string("server's reset reaches the app as one (") + std::strerror(err) + ")");
    }
    // The app resets: the server sees a reset.
    {
        mode = Mode::AwaitReset;
        std::thread t([&] { server.serveOne(); });
        UniqueFd app = dialThroughDevice(8083);
        check(app && ::send(app.get(), "x", 1, MSG_NOSIGNAL) == 1, "app connected and sent");
        // The connection is through to the server before the app resets it.
        for (int i = 0; i < kWaitMs / 10 && !firstByte; ++i) std::this_thread::sleep_for(10ms);
        check(firstByte, "server got the app's first byte");
        if (app) linger0(app.get());
        app.reset();
        t.join();
        check(serverErr == ECONNRESET, std::string("app's reset reaches the server as one (") +
                                           std::strerror(serverErr) + ")");
    }
    auto traffic = core.instance->traffic();
    const auto twice = static_cast<int64_t>(2 * kBulk);
    check(traffic.up >= twice && traffic.down >= twice,
          "the core counted what the handoff carried");

    core.stack.reset();
    core.instance->close();
    std::printf(failures ? "FAILED\n" : "all passed\n");
    return failures ? 1 : 0;
}

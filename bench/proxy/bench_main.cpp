// proxy_bench: measures one running SOCKS5 proxy (ours or the anchor) from outside.
//   proxy_bench --port PORT --pid PID [--mib N] [--idle N]
// Sink and source servers run on 127.0.0.1 inside this process; every stream goes through the
// proxy with SOCKS5 CONNECT. Prints "metric value" lines: throughput in MiB/s, the proxy's
// CPU-seconds per GiB (from /proc/PID/stat), and its RSS before and with N idle connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

namespace {

using tarvik::UniqueFd;
using Clock = std::chrono::steady_clock;
// Size of the buffer that each sink, source, writer and reader thread passes to one send or recv.
// The sink allocates one for each connection, so idle connections cost memory here, in the bench,
// and not in the proxy's RSS.
constexpr std::size_t kChunk = 256 * 1024;

// Converts the port and address to network byte order, as the socket calls expect. Port 0 asks
// bind for a free port.
sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

// Loops because send may take fewer bytes than offered. MSG_NOSIGNAL turns a write to a closed
// peer into an error return; without it SIGPIPE would end the whole bench.
bool writeAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// False also when the peer closes before n bytes have come; the bytes read until then are already
// in p.
bool readExactly(int fd, char* p, std::size_t n) {
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// A listener whose connections either swallow everything (sink) or send `bytes` and close
// (source). One thread per connection; this is the test rig, not the thing measured.
class Server {
  public:
    enum class Mode { Sink, Source };
    // Returns with the socket listening and the port known, so a client may connect at once. The
    // accept thread starts last, when the members it uses have been initialised.
    Server(Mode mode) : mode_(mode), listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
        int one = 1;
        ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        auto a = loopback(0);
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
        ::listen(listener_.get(), 4096);
        socklen_t len = sizeof a;
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
        // The bind was to port 0, so the kernel's choice has to be read back before anyone can be
        // told where to connect.
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { acceptLoop(); });
    }
    // The shutdown makes the blocked accept fail, which ends acceptLoop. Joining that thread first
    // means conns_ can no longer grow while it is walked. A sink's connection threads end at end
    // of stream, so clients must have closed their sockets by now or the join waits for them.
    ~Server() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
        for (auto& t : conns_) t.join();
    }
    uint16_t port() const { return port_; }
    // Call this before connecting: a connection thread reads the value once, when it starts to
    // send.
    void setSourceBytes(uint64_t n) { sourceBytes_ = n; }
    uint64_t received() const { return received_.load(); }

  private:
    void acceptLoop() {
        for (;;) {
            int c = ::accept(listener_.get(), nullptr, nullptr);
            if (c < 0) return;
            // Takes c by value, since the loop variable is gone by the time the thread may run.
            // The thread owns the descriptor, and its closing after the last byte is the end of
            // stream that download's readers wait for.
            conns_.emplace_back([this, c] {
                UniqueFd conn(c);
                std::vector<char> buf(kChunk);
                if (mode_ == Mode::Sink) {
                    for (;;) {
                        ssize_t r = ::recv(c, buf.data(), buf.size(), 0);
                        if (r <= 0) break;
                        received_ += static_cast<uint64_t>(r);
                    }
                } else {
                    uint64_t left = sourceBytes_;
                    while (left > 0) {
                        std::size_t n =
                            static_cast<std::size_t>(std::min<uint64_t>(left, buf.size()));
                        if (!writeAll(c, buf.data(), n)) break;
                        left -= n;
                    }
                }
            });
        }
    }

    Mode mode_;
    UniqueFd listener_;
    uint16_t port_ = 0;
    std::thread thread_;
    std::vector<std::thread> conns_;
    std::atomic<uint64_t> received_{0};
    std::atomic<uint64_t> sourceBytes_{0};
};

UniqueFd socksConnect(uint16_t proxyPort, uint16_t target) {
    UniqueFd s(::socket(AF_INET, SOCK_STREAM, 0));
    auto a = loopback(proxyPort);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect to proxy");
    // Greeting and request go out together, without waiting for the method reply. The first three
    // bytes are version 5, one method, no authentication; the rest is CONNECT to an IPv4 address,
    // with the port high byte first: 8080 becomes 0x1f, 0x90.
    char req[] = {5,
                  1,
                  0,
                  5,
                  1,
                  0,
                  1,
                  127,
                  0,
                  0,
                  1,
                  static_cast<char>(target >> 8),
                  static_cast<char>(target & 0xff)};
    if (!writeAll(s.get(), req, sizeof req)) die("send handshake");
    // Two bytes of method reply, then ten of CONNECT reply with an IPv4 address. Index 1 is the
    // chosen method and index 3 the result code, both 0 on success. Reading exactly twelve leaves
    // the stream's own data in the socket.
    char reply[12];
    if (!readExactly(s.get(), reply, sizeof reply) || reply[1] != 0 || reply[3] != 0)
        die("socks handshake");
    return s;
}

double cpuSeconds(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself contain spaces or parentheses, so
    // fields are counted from the last one. Skipping ") " makes the next word field 3.
    auto close = text.rfind(')');
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    // User and system time are in clock ticks: 250 + 150 ticks at 100 a second give 4.0 seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long rssKiB(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        // stol skips the blanks after the colon and stops before the unit. Without such a line the
        // result is -1.
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

struct Figure {
    double mibPerSecond;
    double cpuPerGiB;
};

Figure upload(uint16_t proxy, int pid, int streams, uint64_t total) {
    Server sink(Server::Mode::Sink);
    // Declared after the sink so that it is destroyed first: the sink's destructor waits for these
    // streams to end. Connecting happens before the clock starts, so handshakes are not in the
    // upload figure.
    std::vector<UniqueFd> conns;
    for (int i = 0; i < streams; ++i) conns.push_back(socksConnect(proxy, sink.port()));
    double cpu0 = cpuSeconds(pid);
    auto t0 = Clock::now();
    std::vector<std::thread> writers;
    for (int i = 0; i < streams; ++i) {
        writers.emplace_back([&, i] {
            std::vector<char> buf(kChunk, 'u');
            uint64_t left = total / static_cast<uint64_t>(streams);
            while (left > 0) {
                std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left, buf.size()));
                if (!writeAll(conns[static_cast<std::size_t>(i)].get(), buf.data(), n)) break;
                left -= n;
            }
        });
    }
    for (auto& w : writers) w.join();
    // The division rounds down per stream, so the goal is what the writers really send: 10 bytes
    // over 3 streams make 9.
    uint64_t want = total / static_cast<uint64_t>(streams) * static_cast<uint64_t>(streams);
    // Writers finish when their last bytes are in a socket buffer, not when they have arrived. The
    // clock runs on until the sink has them all; the wait is bounded, at six seconds or somewhat
    // more, in case a stream broke.
    for (int i = 0; i < 60000 && sink.received() < want; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = cpuSeconds(pid) - cpu0;
    conns.clear();
    double gib = static_cast<double>(sink.received()) / (1 << 30);
    // 2 GiB in 4 seconds with 1 CPU-second used gives 512 MiB/s and 0.5 seconds per GiB.
    return {gib * 1024 / seconds, cpu / gib};
}

Figure download(uint16_t proxy, int pid, int streams, uint64_t total) {
    Server source(Server::Mode::Source);
    source.setSourceBytes(total / static_cast<uint64_t>(streams));
    double cpu0 = cpuSeconds(pid);
    auto t0 = Clock::now();
    std::atomic<uint64_t> got{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < streams; ++i) {
        readers.emplace_back([&] {
            // The source sends as soon as it is connected, so connecting belongs inside the timed
            // part, unlike in upload.
            UniqueFd c = socksConnect(proxy, source.port());
            std::vector<char> buf(kChunk);
            for (;;) {
                ssize_t r = ::recv(c.get(), buf.data(), buf.size(), 0);
                if (r <= 0) break;
                got += static_cast<uint64_t>(r);
            }
        });
    }
    for (auto& r : readers) r.join();
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = cpuSeconds(pid) - cpu0;
    double gib = static_cast<double>(got.load()) / (1 << 30);
    return {gib * 1024 / seconds, cpu / gib};
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0, pid = 0, idle = 1000;
    uint64_t mib = 2048;
    // Options come in pairs; unknown names and a last name without a value are ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--port") port = std::atoi(argv[i + 1]);
        if (k == "--pid") pid = std::atoi(argv[i + 1]);
        if (k == "--mib") mib = std::strtoull(argv[i + 1], nullptr, 10);
        if (k == "--idle") idle = std::atoi(argv[i + 1]);
    }
    if (port == 0 || pid == 0) {
        std::fprintf(stderr, "usage: proxy_bench --port PORT --pid PID [--mib N] [--idle N]\n");
        return 2;
    }
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    // Each idle connection takes two descriptors in this process, the client's and the sink's, so
    // 1000 of them need over 2000. The proxy's own limit is not changed by this.
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);

    auto proxy = static_cast<uint16_t>(port);
    uint64_t total = mib << 20;
    struct Run {
        const char* name;
        bool up;
        int streams;
    };
    for (Run r : {Run{"upload_1", true, 1}, Run{"upload_8", true, 8}, Run{"download_1", false, 1},
                  Run{"download_8", false, 8}}) {
        Figure f =
            r.up ? upload(proxy, pid, r.streams, total) : download(proxy, pid, r.streams, total);
        std::printf("%s_mib_s %.1f\n%s_cpu_s_per_gib %.3f\n", r.name, f.mibPerSecond, r.name,
                    f.cpuPerGiB);
        std::fflush(stdout);
    }

    // Taken after the throughput runs, so memory the proxy still holds from them counts in both
    // figures.
    long before = rssKiB(pid);
    {
        Server sink(Server::Mode::Sink);
        std::vector<UniqueFd> conns;
        for (int i = 0; i < idle; ++i) conns.push_back(socksConnect(proxy, sink.port()));
        // Gives the proxy a second to settle; the connections must stay open until its RSS has
        // been read.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        long with = rssKiB(pid);
        std::printf("rss_kib_before_idle %ld\nrss_kib_with_idle %ld\n", before, with);
        conns.clear();
    }
    return 0;
}

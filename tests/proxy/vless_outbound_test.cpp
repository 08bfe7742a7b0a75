// The VLESS outbound's failures, seen from the clients of a real instance on loopback: a server
// that is a real TLS site (OpenSSL) instead of a REALITY server, a Vision account, a server that
// cannot be reached or stays silent, and UDP. Success against the reference server is in
// vless_reality_test.py.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "proxy/instance.h"
#include "proxy/limits.h"
#include "tests/proxy/net_util.h"
#include "tests/support/stderr_tap.h"

namespace tarvik::proxy {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::connectTo;
using testing::portBytes;
using testing::recvExactly;
using testing::sendAll;
using testing::waitClosed;

bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

// How long a test waits for something that comes within milliseconds when all is well.
constexpr auto kWait = std::chrono::seconds(30);

template <class F>
bool eventually(F done) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return done();
}

// Accepts connections on 127.0.0.1 and hands each to `serve` on the accepting thread.
class Server {
  public:
    template <class F>
    explicit Server(F serve) : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_.get(), 16);
        socklen_t len = sizeof a;
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, serve] {
            while (!stop_) {
                if (!readable(listener_.get(), 50)) continue;
                UniqueFd c(::accept(listener_.get(), nullptr, nullptr));
                if (c.get() < 0) continue;
                ++accepted_;
                timeval tv{20, 0};
                ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                serve(c.get(), stop_);
            }
        });
    }
    ~Server() {
        stop_ = true;
        thread_.join();
    }
    uint16_t port() const { return port_; }
    int accepted() const { return accepted_; }

  private:
    UniqueFd listener_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// A genuine TLS 1.3 site with an ECDSA certificate, as a censor's redirect or the REALITY
// server's fallback would show it. Counts the hellos it saw and the handshakes that completed.
class TlsSite {
  public:
    TlsSite() : ctx_(SSL_CTX_new(TLS_server_method())) {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("test.local"), -1, -1, 0);
        X509_set_issuer_name(cert, X509_get_subject_name(cert));
        X509_set_pubkey(cert, key);
        X509_sign(cert, key, EVP_sha256());
        SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
        SSL_CTX_use_certificate(ctx_, cert);
        SSL_CTX_use_PrivateKey(ctx_, key);
        X509_free(cert);
        EVP_PKEY_free(key);
        SSL_CTX_set_client_hello_cb(
            ctx_,
            [](SSL*, int*, void* arg) {
                ++*static_cast<std::atomic<int>*>(arg);
                return 1;
            },
            &hellos_);
        server_ = std::make_unique<Server>([this](int fd, const std::atomic<bool>&) { serve(fd); });
    }
    ~TlsSite() {
        server_.reset();
        SSL_CTX_free(ctx_);
    }

    uint16_t port() const { return server_->port(); }
    int hellos() const { return hellos_; }
    int completed() const { return completed_; }

  private:
    void serve(int fd) {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            ++completed_;
            char buf[256];
            SSL_read(ssl, buf, sizeof buf);
        }
        SSL_free(ssl);
    }

    SSL_CTX* ctx_;
    std::atomic<int> hellos_{0};
    std::atomic<int> completed_{0};
    std::unique_ptr<Server> server_;
};

// Takes connections and never answers.
Server silentServer() {
    return Server([](int fd, const std::atomic<bool>& stop) {
        while (!stop && !readable(fd, 50)) {
        }
        for (int i = 0; i < 40 && !stop; ++i) {
            char buf[4096];
            if (readable(fd, 50) && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
        }
    });
}

Document vlessDocument(uint16_t socks, uint16_t http, uint16_t server, const std::string& flow) {
    Document d;
    Inbound s;
    s.protocol = Inbound::Protocol::Socks;
    s.listen = "127.0.0.1";
    s.port = socks;
    s.socks.udp = true;
    Inbound h;
    h.protocol = Inbound::Protocol::Http;
    h.listen = "127.0.0.1";
    h.port = http;
    Outbound out;
    out.protocol = Outbound::Protocol::Vless;
    out.tag = "proxy";
    out.vless.address = "127.0.0.1";
    out.vless.port = server;
    out.vless.id = "5783a3e7-e373-51cd-8642-c83782b807c5";
    out.vless.flow = flow;
    out.vless.reality.serverName = "test.local";
    out.vless.reality.publicKey = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw";
    out.vless.reality.shortId = "0123456789abcdef";
    d.inbounds = {s, h};
    d.outbounds = {out};
    d.stats = d.statsOutboundUplink = d.statsOutboundDownlink = true;
    d.logLevel = LogLevel::Warning;
    return d;
}

class VlessOutboundTest : public ::testing::Test {
  protected:
    // Failures of the tunnel are logged at the default level; the tests read those lines.
    void SetUp() override { log_ = std::make_unique<tarvik::testing::StderrTap>(false); }
    void TearDown() override { log_.reset(); }
    std::string logged() { return log_->text(); }
    static int count(const std::string& text, const std::string& what) {
        return tarvik::testing::StderrTap::count(text, what);
    }

    // The connect deadline, which the REALITY handshake shares: the program's own, unless a test
    // is about running into it.
    std::chrono::milliseconds deadline_ = kConnectTimeout;

    void start(uint16_t server, const std::string& flow = "") {
        InstanceOptions options;
        options.timeouts.connect = deadline_;
        auto created = Instance::create(vlessDocument(socks_, http_, server, flow), options);
        ASSERT_TRUE(created) << created.error().text;
        instance_ = *created;
        ASSERT_FALSE(instance_->start());
    }

    // The SOCKS5 reply code for a CONNECT with a request behind it.
    int socksReply(uint16_t target) {
        UniqueFd c = connectTo(socks_);
        std::string request = bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + portBytes(target);
        EXPECT_TRUE(sendAll(c.get(), request + "GET / HTTP/1.0\r\n\r\n"));
        std::string reply = recvExactly(c.get(), 12);
        EXPECT_TRUE(waitClosed(c.get()));
        return reply.size() == 12 ? static_cast<uint8_t>(reply[3]) : -1;
    }

    std::string httpStatus(uint16_t target) {
        UniqueFd c = connectTo(http_);
        std::string url = "http://127.0.0.1:" + std::to_string(target) + "/";
        EXPECT_TRUE(sendAll(c.get(), "GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        std::string got;
        EXPECT_TRUE(waitClosed(c.get(), &got));
        return got.substr(0, got.find("\r\n"));
    }

    int64_t counter(const char* name) {
        return instance_->stats()
            ->counter(std::string("outbound>>>proxy>>>traffic>>>") + name)
            ->load();
    }

    uint16_t socks_ = testing::freePort();
    uint16_t http_ = testing::freePort();
    testing::TcpEcho destination_;
    std::shared_ptr<Instance> instance_;
    std::unique_ptr<tarvik::testing::StderrTap> log_;
};

TEST_F(VlessOutboundTest, ARealTlsSiteNeverCarriesOurData) {
    TlsSite site;
    start(site.port());
    EXPECT_EQ(socksReply(destination_.port()), 1);  // general failure
    EXPECT_EQ(httpStatus(destination_.port()), "HTTP/1.1 502 Bad Gateway");
    // The site saw our hellos, answered with its certificate, and never got a Finished.
    EXPECT_EQ(site.hellos(), 2);
    EXPECT_EQ(site.completed(), 0);
    EXPECT_EQ(counter("uplink"), 0);
    EXPECT_EQ(counter("downlink"), 0);
    EXPECT_EQ(count(logged(), "vless 127.0.0.1:" + std::to_string(site.port()) +
                                  ": reality: server did not prove itself (real certificate for "
                                  "test.local)"),
              2);
}

TEST_F(VlessOutboundTest, AnUnreachableOrSilentServerTimesOut) {
    deadline_ = 400ms;
    testing::Backlogged unreachable;
    Server silent = silentServer();
    for (uint16_t port : {unreachable.port(), silent.port()}) {
        SCOPED_TRACE(port == silent.port() ? "silent" : "unreachable");
        instance_.reset();
        start(port);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(socksReply(destination_.port()), 6);  // TTL expired
        EXPECT_EQ(httpStatus(destination_.port()), "HTTP/1.1 504 Gateway Timeout");
        // Our deadline ended both, not the program's own, which would take this long for one.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, kConnectTimeout);
    }
    // It takes each connection in turn, the second once the first is given up.
    EXPECT_TRUE(eventually([&] { return silent.accepted() >= 2; }));
    EXPECT_EQ(silent.accepted(), 2);
    std::string log = logged();
    EXPECT_EQ(count(log, ": connect timed out"), 2) << log;
    EXPECT_EQ(count(log, ": reality: handshake timed out"), 2) << log;
}

TEST_F(VlessOutboundTest, UdpGoesOnlyThroughTheTunnel) {
    deadline_ = 400ms;
    Server server = silentServer();
    start(server.port());
    testing::UdpEcho echo;
    UniqueFd control = connectTo(socks_);
    ASSERT_TRUE(sendAll(control.get(), bytes({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0})));
    std::string reply = recvExactly(control.get(), 12);
    ASSERT_EQ(reply.substr(0, 6), bytes({5, 0, 5, 0, 0, 1}));
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_port = htons(static_cast<uint16_t>(static_cast<uint8_t>(reply[10]) << 8 |
                                                 static_cast<uint8_t>(reply[11])));
    relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    UniqueFd udp(::socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_EQ(::connect(udp.get(), reinterpret_cast<sockaddr*>(&relay), sizeof relay), 0);
    std::string datagram = bytes({0, 0, 0, 1, 127, 0, 0, 1}) + portBytes(echo.port()) + "ping";
    for (int i = 0; i < 3; ++i) ::send(udp.get(), datagram.data(), datagram.size(), 0);
    // The association's connection to the silent server runs into the deadline; by then the
    // datagrams have long been handed to it.
    const std::string gaveUp =
        "socks: udp through vless: vless 127.0.0.1:" + std::to_string(server.port()) +
        ": reality: handshake timed out";
    ASSERT_TRUE(log_->waitFor(gaveUp, 1, kWait)) << logged();
    EXPECT_FALSE(readable(udp.get(), 0));  // never the echo directly
    EXPECT_EQ(counter("uplink"), 0);
    ASSERT_TRUE(eventually([&] { return server.accepted() >= 1; }));
    EXPECT_EQ(server.accepted(), 1);  // one VLESS connection for the whole association

    // The association itself lives on, and so does the instance.
    EXPECT_FALSE(readable(control.get(), 0));
    EXPECT_EQ(socksReply(destination_.port()), 6);  // the server never answers
    EXPECT_EQ(count(logged(), gaveUp), 1);
}

}  // namespace
}  // namespace tarvik::proxy

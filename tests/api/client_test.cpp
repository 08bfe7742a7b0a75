/*
 * Checks the API client against servers inside the test process: exact request bodies and headers,
 * how bad answers become errors, the choice of proxy, the read limit, deadlines, cancelling and
 * connection reuse. A ClientTest case scripts routes on its fake server, calls the client that
 * make() builds and then reads back the recorded requests. KeepAliveServer works on raw sockets
 * instead, because it counts connections and not requests. The locale tests need no server.
 */
#include "api/client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/fakes/http_server.h"

namespace tarvik::api {
namespace {

using fakes::Answer;
using fakes::FakeHttpServer;
using namespace std::chrono_literals;

// GoogleTest makes a new fixture for each test, so routes and variables do not carry over. A
// client from make() reads env through this object and must not outlive it.
struct ClientTest : ::testing::Test {
    FakeHttpServer server;
    std::map<std::string, std::string> env;

    std::unique_ptr<Client> make() {
        Client::Options o;
        o.endpoints = {server.url("/api/"), server.url("/site/"), server.url("/ip")};
        o.getenv = [this](std::string_view k) {
            auto it = env.find(std::string(k));
            return it == env.end() ? std::string() : it->second;
        };
        return std::make_unique<Client>("0.4.3", o);
    }
    static Answer json(int status, std::string body) {
        Answer a;
        a.status = status;
        a.body = std::move(body);
        a.headers = {{"Content-Type", "application/json"}};
        return a;
    }
};

// The first call passes no account number and the second does, so the two bodies differ in whether
// the key is there at all. They are compared as text, which pins key order and the lack of spaces
// too.
TEST_F(ClientTest, RegisterSendsSortedCompactBodyAndOmitsEmptyAccountNumber) {
    env = {{"LANG", " en_US.UTF-8 "}, {"TZ", "Europe/Berlin"}};
    server.route("POST", "/api/v1/register",
                 json(200, R"({"account_number":"1234 5678","device_token":"tok","device_id":7})"));
    auto c = make();

    auto r = c->Register(Context(), "box (host)", "Debian 12", "");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->AccountNumber, "1234 5678");
    EXPECT_EQ(r->DeviceToken, "tok");
    EXPECT_EQ(r->DeviceID, 7);

    auto r2 = c->Register(Context(), "box", "Linux", "1111 2222 3333 4444");
    ASSERT_TRUE(r2.ok());

    auto reqs = server.requestsTo("POST", "/api/v1/register");
    ASSERT_EQ(reqs.size(), 2u);
    // The delimiter x is needed because the device name ends in a bracket followed by a quote,
    // which would close a plain raw string early.
    EXPECT_EQ(
        reqs[0].body,
        R"x({"app_version":"0.4.3","device_name":"box (host)","language":"en_US","os_version":"Debian 12",)x"
        R"x("platform":"linux","timezone":"Europe/Berlin"})x");
    EXPECT_EQ(
        reqs[1].body,
        R"({"account_number":"1111 2222 3333 4444","app_version":"0.4.3","device_name":"box",)"
        R"("language":"en_US","os_version":"Linux","platform":"linux","timezone":"Europe/Berlin"})");
    EXPECT_EQ(reqs[0].header("User-Agent"), "TarvikVPN/0.4.3 linux");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(reqs[0].header("Authorization"));
}

TEST_F(ClientTest, HeadersFollowTokenAndBody) {
    server.route("GET", "/api/v1/me", json(200, R"({"account_number":"1","devices":[]})"));
    server.route("POST", "/api/v1/session", json(200, R"({"ok":true})"));
    auto c = make();
    c->setToken("secret");
    ASSERT_TRUE(c->Me(Context()).ok());
    auto s = c->Session(Context(), "de-fra", "fail", "helper: broken pipe");
    ASSERT_TRUE(s.ok());
    EXPECT_TRUE(s->OK);
    ASSERT_TRUE(c->Session(Context(), "de-fra", "connect", "").ok());

    auto me = server.requestsTo("GET", "/api/v1/me").at(0);
    EXPECT_EQ(me.header("Authorization"), "Bearer secret");
    EXPECT_FALSE(me.header("Content-Type"));
    EXPECT_EQ(me.header("User-Agent"), "TarvikVPN/0.4.3 linux");
    auto sessions = server.requestsTo("POST", "/api/v1/session");
    ASSERT_EQ(sessions.size(), 2u);
    // The protocol is added by the client. The reason appears only when it is not empty, as the
    // second body shows.
    EXPECT_EQ(
        sessions[0].body,
        R"({"event":"fail","node_code":"de-fra","protocol":"reality","reason":"helper: broken pipe"})");
    EXPECT_EQ(sessions[1].body, R"({"event":"connect","node_code":"de-fra","protocol":"reality"})");
}

// Statuses outside 2xx become errors with the service's detail, or "HTTP %d"; only these
// carry a status. A 2xx without a body is fine only where no record is expected.
TEST_F(ClientTest, ServiceStatusesMapToErrors) {
    // Each answer is served both to Me, which needs a record, and to DeleteAccount, which does
    // not. A meStatus of 0 marks an error in reading the body of a 2xx answer.
    struct Case {
        Answer answer;
        bool deleteOk;
        std::string meText;
        int64_t meStatus;
    };
    // A body that is not JSON gives no detail, so the message falls back to the status.
    Answer html = json(401, "<html>nope</html>");
    html.headers = {{"Content-Type", "text/html"}};
    std::vector<Case> cases = {
        {json(401, R"({"detail":"Device revoked"})"), false, "Device revoked", 401},
        {html, false, "HTTP 401", 401},
        {json(403, R"({"detail":""})"), false, "HTTP 403", 403},
        {json(404, ""), false, "HTTP 404", 404},
        {json(204, ""), true, "decoding the answer: empty body", 0},
        {json(200, "not json"), true, "decoding the answer: invalid JSON", 0},
    };
    auto c = make();
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.meText);
        server.route("GET", "/api/v1/me", tc.answer);
        server.route("DELETE", "/api/v1/me", tc.answer);
        auto me = c->Me(Context());
        ASSERT_FALSE(me.ok());
        EXPECT_EQ(me.error().text(), tc.meText);
        EXPECT_EQ(me.error().status(), tc.meStatus);
        // DeleteAccount returns an optional error, so having no value means success.
        EXPECT_EQ(!c->DeleteAccount(Context()).has_value(), tc.deleteOk);
    }
}

// A POST with nothing to send must not claim a content type.
TEST_F(ClientTest, CabinetLinkPostsWithoutBody) {
    server.route("POST", "/api/v1/cabinet/link",
                 json(200, R"({"url":"https://site/account/?t=1"})"));
    auto c = make();
    auto r = c->CabinetLink(Context());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "https://site/account/?t=1");
    auto req = server.requestsTo("POST", "/api/v1/cabinet/link").at(0);
    EXPECT_EQ(req.body, "");
    EXPECT_FALSE(req.header("Content-Type"));
}

// 204 is accepted by DeleteAccount but refused here. The code shows up in the text only; status()
// stays 0, unlike for the API calls above.
TEST_F(ClientTest, ManifestOnlyAccepts200) {
    auto c = make();
    server.route(
        "GET", "/site/downloads/latest-linux.json",
        json(
            200,
            R"({"version":"0.5.0","date":"2024-06-01","url":"https://x/dl","deb":"d","appimage":"a"})"));
    auto r = c->Latest(Context());
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->Version, "0.5.0");
    EXPECT_EQ(r->URL, "https://x/dl");
    EXPECT_EQ(r->AppImage, "a");
    EXPECT_FALSE(server.requests().back().header("Authorization"));

    for (int status : {204, 404}) {
        server.route("GET", "/site/downloads/latest-linux.json",
                     json(status, R"({"version":"9"})"));
        auto e = c->Latest(Context());
        ASSERT_FALSE(e.ok());
        EXPECT_EQ(e.error().text(), "HTTP " + std::to_string(status));
        EXPECT_EQ(e.error().status(), 0);
    }
}

TEST_F(ClientTest, PublicIPDirectIgnoresProxyEnvironment) {
    // Both spellings of the variable point at this second server, so a client that obeyed them
    // would leave a request here.
    FakeHttpServer proxy;
    ::setenv("http_proxy", proxy.url("/").c_str(), 1);
    ::setenv("HTTP_PROXY", proxy.url("/").c_str(), 1);
    server.route("GET", "/ip?format=json", json(200, R"({"ip":"198.51.100.7"})"));
    auto c = make();
    auto r = c->PublicIP(Context(), 0);
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    // The variables are gone before the first ASSERT, which returns from the test when it fails
    // and would leave them to later tests.
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, "198.51.100.7");
    EXPECT_TRUE(proxy.requests().empty());
    auto req = server.requestsTo("GET", "/ip?format=json").at(0);
    EXPECT_EQ(req.header("Connection"), "close");
    EXPECT_EQ(req.header("User-Agent"), "TarvikVPN/0.4.3 linux");
}

TEST_F(ClientTest, PublicIPThroughPortGoesThroughLocalProxy) {
    FakeHttpServer proxy;  // the tunnel's HTTP listener
    // Plain requests get an address of their own, which the client can have only from the proxy;
    // CONNECT is turned down.
    proxy.handler([](const fakes::RecordedRequest& r) -> std::optional<Answer> {
        if (r.method == "CONNECT") return Answer{502, "", {}, {}, {}};
        return json(200, R"({"ip":"203.0.113.9"})");
    });
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    auto c = make();
    auto r = c->PublicIP(Context(), proxy.port());
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, "203.0.113.9");
    ASSERT_EQ(proxy.requests().size(), 1u);
    // A proxy is sent the whole URL as the target, where a server gets just the path.
    EXPECT_EQ(proxy.requests()[0].target, server.url("/ip?format=json"));
    // no_proxy names the local host at this point and must not turn the request away from the
    // given port.
    EXPECT_TRUE(server.requests().empty());

    // An HTTPS address is reached through a CONNECT tunnel, so TLS runs end to end.
    Client::Options o;
    o.endpoints = {"", "", "https://echo.test/"};
    Client tls("0.4.3", o);
    auto e = tls.PublicIP(Context(), proxy.port());
    ::unsetenv("no_proxy");
    // The proxy refuses the tunnel with 502, so the call fails before TLS starts; what counts is
    // the CONNECT request, with the default port 443 filled in.
    EXPECT_FALSE(e.ok());
    ASSERT_EQ(proxy.requests().size(), 2u);
    EXPECT_EQ(proxy.requests()[1].method, "CONNECT");
    EXPECT_EQ(proxy.requests()[1].target, "echo.test:443");
}

// An empty and a missing ip read the same. The 500 answer holds a usable address, which shows that
// the status is judged first.
TEST_F(ClientTest, PublicIPErrors) {
    struct Case {
        Answer answer;
        std::string text;
    };
    std::vector<Case> cases = {
        {json(200, R"({"ip":""})"), "empty answer"},
        {json(200, R"({"country":"DE"})"), "empty answer"},
        {json(500, R"({"ip":"1.2.3.4"})"), "HTTP 500"},
    };
    auto c = make();
    for (const auto& tc : cases) {
        server.route("GET", "/ip?format=json", tc.answer);
        auto r = c->PublicIP(Context(), 0);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text(), tc.text);
    }
}

// The padding is 5 << 20, or 5242880 bytes, against a bound of 4194304, so the bound falls inside
// it. Spaces after a document are valid JSON; had the trailing word been read, decoding would
// fail.
TEST_F(ClientTest, BodiesAreReadUpToFourMiB) {
    auto c = make();
    // Valid JSON followed by padding: what lies past the bound is never read.
    server.route("GET", "/api/v1/credentials",
                 json(200, R"({"xray_uuid":"u-1"})" + std::string(5 << 20, ' ') + "garbage"));
    auto r = c->Credentials(Context());
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->XrayUUID, "u-1");
    // A document that only ends past the bound is cut and fails to decode.
    server.route("GET", "/api/v1/credentials",
                 json(200, R"({"xray_uuid":")" + std::string(5 << 20, 'a') + "\"}"));
    auto cut = c->Credentials(Context());
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().text(), "decoding the answer: invalid JSON");
}

TEST_F(ClientTest, ContextDeadlineAndCancelAbandonRequests) {
    // The answer is held until the server goes away at the end of the test: a request that
    // waited for it would come back with it, so only abandoning it gives these errors.
    Answer held = json(200, R"({"servers":[]})");
    held.delay = 10min;
    server.route("GET", "/api/v1/servers", held);
    auto c = make();

    auto r = c->Servers(Context().withTimeout(200ms));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "context deadline exceeded");

    // Cancelled while the request is with the server.
    Context ctx;
    // The call above may already be counted, so the canceller waits for one request more than
    // this.
    const size_t before = server.requests().size();
    std::thread canceller([&] {
        // EXPECT and not ASSERT: a failed ASSERT would return before cancel and leave Servers
        // waiting on the held answer.
        EXPECT_TRUE(server.waitForRequests(before + 1, 30s))
            << "the request never reached the server";
        ctx.cancel();
    });
    auto r2 = c->Servers(ctx);
    // Joined before the next ASSERT, since leaving the test with a joinable thread ends the
    // program.
    canceller.join();
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(r2.error().text(), "context canceled");
}

// A keep-alive server that counts the connections it accepted: the pool's reuse shows there.
struct KeepAliveServer {
    int fd = -1;
    int port = 0;
    std::atomic<int> accepted{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;  // touched by the acceptor only, until it has been joined
    std::thread acceptor;

    // Binding to port 0 lets the kernel pick a free port, which getsockname reads back. The socket
    // listens before the acceptor starts, so a client can connect once the constructor is done.
    KeepAliveServer() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
        ::listen(fd, 8);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        acceptor = std::thread([this] {
            while (!stop) {
                pollfd p{fd, POLLIN, 0};
                // Waits at most 50 ms at a time, so that stop is noticed without a connection
                // coming in.
                if (::poll(&p, 1, 50) <= 0) continue;
                int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                // Counted before the worker exists, so the count is up to date by the time the
                // client has an answer.
                ++accepted;
                workers.emplace_back([this, c] { serve(c); });
            }
        });
    }
    void serve(int c) {
        std::string in;
        char buf[4096];
        while (!stop) {  // until the client closes, however long it takes between requests
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
            // A read may hold half a request or two of them: each full header gets one answer, and
            // a rest stays in the buffer until the next read completes it.
            for (size_t end; (end = in.find("\r\n\r\n")) != std::string::npos;) {
                in.erase(0, end + 4);  // requests here carry no body
                // Content-Length marks the end of the answer, so the client needs no close to know
                // it is complete and can keep the connection.
                static const std::string answer =
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                    "2\r\n\r\n{}";
                if (::write(c, answer.data(), answer.size()) < 0) break;
            }
        }
        ::close(c);
    }
    // The acceptor is joined first because it adds to workers; only then is the list stable. fd
    // closes last, as the acceptor polls it until it ends.
    ~KeepAliveServer() {
        stop = true;
        acceptor.join();
        for (auto& t : workers) t.join();
        ::close(fd);
    }
};

TEST(HttpPool, ConnectionsAreReusedUntilDropped) {
    KeepAliveServer server;
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port);
    Client::Options o;
    o.endpoints = {base + "/api/", base + "/site/", base + "/ip"};
    o.getenv = [](std::string_view) { return std::string(); };
    Client c("0.4.3", o);

    ASSERT_TRUE(c.Me(Context()).ok());
    ASSERT_TRUE(c.Me(Context()).ok());
    EXPECT_EQ(server.accepted, 1);
    // The tunnel went up or down: the next request must not ride the old connection.
    c.dropConnections();
    ASSERT_TRUE(c.Me(Context()).ok());
    EXPECT_EQ(server.accepted, 2);
    ASSERT_TRUE(c.Me(Context()).ok());
    EXPECT_EQ(server.accepted, 2);
}

// Blanks are trimmed and the encoding is cut off at the dot, with a modifier behind it going too;
// C passes through as it is.
TEST(Locale, LanguageFromLang) {
    std::vector<std::pair<std::string, std::string>> cases = {
        {"en_US.UTF-8", "en_US"}, {"C", "C"}, {"", ""}, {"  de_DE.utf8@euro ", "de_DE"}};
    for (const auto& [lang, want] : cases) {
        EXPECT_EQ(language([&](std::string_view) { return lang; }), want) << lang;
    }
}

TEST(Locale, TimeZoneFromTzThenLocaltimeThenAbbreviation) {
    auto dir = std::filesystem::temp_directory_path() / ("tarvik-tz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // link is a localtime that points into the zone database; plain is an ordinary file, whose
    // path gives no zone name.
    auto link = dir / "localtime", plain = dir / "plain";
    std::filesystem::create_symlink("/usr/share/zoneinfo/Europe/Berlin", link);
    std::ofstream(plain) << "TZif";
    auto noTz = [](std::string_view) { return std::string(); };

    EXPECT_EQ(localTZ([](std::string_view) { return std::string("Asia/Tokyo"); }, link.string()),
              "Asia/Tokyo");
    EXPECT_EQ(localTZ(noTz, link.string()), "Europe/Berlin");
    time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    // The expected abbreviation is taken from this machine, as it depends on the zone and the
    // season.
    EXPECT_EQ(localTZ(noTz, plain.string()), local.tm_zone);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvik::api

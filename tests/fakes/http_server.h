// A small HTTP/1.1 server on loopback for tests: programmable answers, recorded requests.
// It also serves as an HTTP proxy: proxied requests arrive with an absolute target, CONNECT
// requests with "host:port".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarvik::fakes {

struct RecordedRequest {
    std::string method;
    std::string target;  // "/v1/me", "http://host/x" through a proxy, "host:443" for CONNECT
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (any letter case), or none.
    std::optional<std::string> header(std::string_view name) const;
};

struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};  // before the answer is written
    std::optional<std::string> raw;      // written verbatim instead of a built answer
};

class FakeHttpServer {
  public:
    using Handler = std::function<std::optional<Answer>(const RecordedRequest&)>;

    FakeHttpServer();
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    int port() const { return port_; }
    std::string url(std::string_view path = "/") const;  // "http://127.0.0.1:PORT" + path

    // Answer for "METHOD target" exactly; later calls replace earlier ones.
    void route(const std::string& method, const std::string& target, Answer a);
    // Asked first for every request; none falls back to the routes, then to 404.
    void handler(Handler h);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requestsTo(const std::string& method,
                                            const std::string& target) const;
    // Waits until at least n requests arrived; false after the timeout.
    bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;
    void clearRequests();

  private:
    void acceptLoop();
    void serve(int fd);
    Answer answerFor(const RecordedRequest& r);

    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::map<std::string, Answer> routes_;
    Handler handler_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::thread> conns_;
    std::thread acceptor_;
};

}  // namespace tarvik::fakes

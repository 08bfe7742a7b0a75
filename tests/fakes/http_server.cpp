/*
 * Serves at most one HTTP exchange per connection, each on its own thread. The thread reads the
 * head up to the blank line, then the body by its Content-Length, records the request, picks an
 * answer and closes. One mutex guards the routes, the handler, the record and the thread list. The
 * condition variable has two uses: it tells waiting tests that a request was recorded, and it lets
 * shutdown interrupt delayed answers.
 */
#include "tests/fakes/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <cstring>

namespace tarvik::fakes {
namespace {

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        default:
            // Codes not listed still get a phrase, so 418 is sent as "HTTP/1.1 418 Status".
            return "Status";
    }
}

// Repeats because send may take only part of the data. MSG_NOSIGNAL turns a vanished client into
// an error return instead of a SIGPIPE that would end the test process; the rest of the answer is
// then dropped.
void writeAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        // Equal lengths make this a whole-name match, and the bounded compare is needed because a
        // string_view need not be zero-terminated.
        if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0)
            return v;
    }
    return std::nullopt;
}

FakeHttpServer::FakeHttpServer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the kernel picks a free one and several servers can run at once;
    // getsockname below reads back which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listenFd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeHttpServer::~FakeHttpServer() {
    stop_ = true;
    // Meant for connection threads sitting out an answer's delay, which would otherwise hold up
    // the joins below.
    cv_.notify_all();
    acceptor_.join();
    std::vector<std::thread> conns;
    {
        std::lock_guard lock(mu_);
        // Moved out so the joins run unlocked, as serve needs the mutex to finish.
        conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    ::close(listenFd_);
}

std::string FakeHttpServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void FakeHttpServer::route(const std::string& method, const std::string& target, Answer a) {
    std::lock_guard lock(mu_);
    // The target is compared as sent, query string included: a route for "GET /a" does not match
    // "GET /a?x=1".
    routes_[method + " " + target] = std::move(a);
}

void FakeHttpServer::handler(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

std::vector<RecordedRequest> FakeHttpServer::requestsTo(const std::string& method,
                                                        const std::string& target) const {
    std::vector<RecordedRequest> out;
    for (auto& r : requests()) {
        if (r.method == method && r.target == target) out.push_back(r);
    }
    return out;
}

bool FakeHttpServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // Counts requests recorded since the last clearRequests, whether or not they have been
    // answered yet.
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeHttpServer::clearRequests() {
    std::lock_guard lock(mu_);
    requests_.clear();
}

void FakeHttpServer::acceptLoop() {
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mu_);
        conns_.emplace_back([this, fd] { serve(fd); });
    }
}

Answer FakeHttpServer::answerFor(const RecordedRequest& r) {
    // The handler runs on a copy without the lock, so it may call route or requests. Parallel
    // connections can run it at the same time.
    Handler h;
    {
        std::lock_guard lock(mu_);
        h = handler_;
    }
    if (h) {
        if (auto a = h(r)) return *a;
    }
    std::lock_guard lock(mu_);
    auto it = routes_.find(r.method + " " + r.target);
    if (it != routes_.end()) return it->second;
    Answer a;
    a.status = 404;
    return a;
}

void FakeHttpServer::serve(int fd) {
    std::string buf;
    // Returns true once more bytes are in buf, and false on end of stream, a read error, shutdown,
    // or about 10 seconds of silence (200 polls of 50 ms). Each call starts a new count.
    auto readMore = [&]() -> bool {
        // Bounded wait so that the destructor never waits on a silent client for long.
        for (int i = 0; i < 200 && !stop_; ++i) {
            pollfd p{fd, POLLIN, 0};
            int r = ::poll(&p, 1, 50);
            if (r == 0) continue;
            char chunk[16384];
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buf.append(chunk, static_cast<size_t>(n));
            return true;
        }
        return false;
    };
    size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
        // A client that leaves before finishing its head is not recorded.
        if (!readMore()) {
            ::close(fd);
            return;
        }
    }
    RecordedRequest req;
    std::string head = buf.substr(0, headEnd);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    // The target is what lies between the first and last space: in "GET /a HTTP/1.1" they are at 3
    // and 6, which gives the 2 characters "/a".
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t contentLength = 0;
    // The head was cut before its blank line, so a request without headers has no line end at all
    // and the header loop is skipped.
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        if (size_t c = line.find(':'); c != std::string::npos) {
            std::string k = line.substr(0, c), v = line.substr(c + 1);
            while (!v.empty() && v.front() == ' ') v.erase(v.begin());
            if (::strcasecmp(k.c_str(), "Content-Length") == 0) contentLength = std::stoul(v);
            req.headers.emplace_back(k, v);
        }
        pos = e + 2;
    }
    buf.erase(0, headEnd + 4);
    // Only Content-Length is honoured: without it the body is recorded as empty, and a client that
    // stops early leaves a shorter one.
    while (buf.size() < contentLength) {
        if (!readMore()) break;
    }
    req.body = buf.substr(0, contentLength);
    {
        std::lock_guard lock(mu_);
        // Recorded before the answer is chosen or delayed, so a test can see a request while its
        // client is still waiting.
        requests_.push_back(req);
    }
    cv_.notify_all();

    Answer a = answerFor(req);
    if (a.delay.count() > 0) {
        std::unique_lock lock(mu_);
        // The predicate keeps notifications about other requests from cutting the delay short.
        cv_.wait_for(lock, a.delay, [&] { return stop_.load(); });
    }
    if (a.raw) {
        // Status, headers and body are ignored here, which lets a test send malformed or truncated
        // answers.
        writeAll(fd, *a.raw);
    } else {
        std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) + "\r\n";
        for (auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
        // A 204 answer carries no body, so both the length and any body text are left out.
        if (a.status != 204) out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
        out += "Connection: close\r\n\r\n";
        if (a.status != 204) out += a.body;
        writeAll(fd, out);
    }
    ::shutdown(fd, SHUT_WR);
    // Let the client read everything before the socket goes away.
    char sink[256];
    // Closing with unread input can make TCP reset the connection and lose the answer, so input is
    // drained until the client closes, for 20 rounds at most, about a second if it stays silent.
    for (int i = 0; i < 20; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0 && ::recv(fd, sink, sizeof sink, 0) <= 0) break;
    }
    ::close(fd);
}

}  // namespace tarvik::fakes

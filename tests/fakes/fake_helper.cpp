/*
 * Runs a unix socket server on background threads: one accepts connections, and each connection
 * gets its own thread that cuts the bytes into lines, records each line and answers it. Answers
 * come from the script if one is set, otherwise from a small tunnel model changed by the setters
 * and by start and stop requests. One mutex guards the model, the record and the connection lists.
 * A line is recorded before it is answered, so a test that has read a reply will find its request
 * in the record.
 */
#include "tests/fakes/fake_helper.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tarvik::fakes {

FakeHelper::FakeHelper(std::string socketPath) : path_(std::move(socketPath)) {
    ::unlink(path_.c_str());
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed, so copying at most one byte less than the field leaves the path
    // terminated.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listenFd_, 16);
    // Started last because the loop reads listenFd_. Clients may connect before it first polls,
    // since the kernel queues them once listen has returned.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeHelper::~FakeHelper() {
    stop_ = true;
    // The acceptor goes first so that no connection can be added while the existing ones are shut
    // down and joined.
    acceptor_.join();
    closeClients();
    // Joined outside the lock: serve takes the mutex on its way out, so joining while holding it
    // would deadlock.
    std::vector<std::thread> conns;
    {
        std::lock_guard lock(mu_);
        conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    ::close(listenFd_);
    ::unlink(path_.c_str());
}

void FakeHelper::script(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
}

void FakeHelper::setTunnel(bool running, std::string since, std::string serverIP) {
    std::lock_guard lock(mu_);
    running_ = running;
    since_ = std::move(since);
    serverIP_ = std::move(serverIP);
}

void FakeHelper::setCounters(int64_t up, int64_t down) {
    std::lock_guard lock(mu_);
    up_ = up;
    down_ = down;
}

void FakeHelper::setStartError(std::string error) {
    std::lock_guard lock(mu_);
    startError_ = std::move(error);
}

std::vector<std::string> FakeHelper::lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

std::vector<std::string> FakeHelper::commands() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
        // Parses without exceptions; a malformed line yields an empty string, so positions still
        // match the recorded lines.
        auto j = nlohmann::json::parse(l, nullptr, false);
        out.push_back(j.is_object() && j.contains("cmd") && j["cmd"].is_string()
                          ? j["cmd"].get<std::string>()
                          : std::string());
    }
    return out;
}

int FakeHelper::connections() const {
    std::lock_guard lock(mu_);
    return connections_;
}

bool FakeHelper::waitForCommands(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return lines_.size() >= n; });
}

void FakeHelper::closeClients() {
    std::lock_guard lock(mu_);
    // Shutdown only wakes the reader with end of stream. The descriptor stays open because serve
    // owns it and closes it.
    for (int fd : clientFds_) ::shutdown(fd, SHUT_RDWR);
}

// Takes no lock, because answer calls it with the non-recursive mutex already held.
std::string FakeHelper::statusLine(bool ok, const std::string& error) const {
    nlohmann::ordered_json j;
    j["ok"] = ok;
    if (!error.empty()) j["error"] = error;
    j["running"] = running_;
    if (running_ && !serverIP_.empty()) j["server_ip"] = serverIP_;
    if (running_ && !since_.empty()) j["since"] = since_;
    // Stored counters survive while the tunnel is down but are reported as 0: after setCounters(5,
    // 7), a stopped tunnel shows 0 and 0, and a started one 5 and 7.
    j["up"] = running_ ? up_ : 0;
    j["down"] = running_ ? down_ : 0;
    j["version"] = "0.1.0";
    return j.dump();
}

std::optional<std::string> FakeHelper::answer(const std::string& line) {
    auto req = nlohmann::json::parse(line, nullptr, false);
    // The script is copied out and run unlocked, so it may call the setters itself.
    Script s;
    {
        std::lock_guard lock(mu_);
        s = script_;
    }
    if (s && !req.is_discarded()) {
        auto scripted = s(req);
        if (!scripted || *scripted != "default") return scripted;
    }
    std::lock_guard lock(mu_);
    if (req.is_discarded() || !req.is_object())
        return R"({"ok":false,"error":"bad request","running":false,"up":0,"down":0})";
    std::string cmd = req.value("cmd", "");
    if (cmd == "status") return statusLine(true, "");
    if (cmd == "stop") {
        running_ = false;
        return statusLine(true, "");
    }
    if (cmd == "start") {
        std::string config = req.value("config", ""), ip = req.value("server_ip", "");
        if (config.empty() || ip.empty()) {
            return R"({"ok":false,"error":"config and server_ip required","running":false,"up":0,"down":0})";
        }
        if (!startError_.empty()) {
            // A failed start also takes down a tunnel that was up, and keeps failing until the
            // error is set to empty text.
            running_ = false;
            return statusLine(false, startError_);
        }
        running_ = true;
        serverIP_ = ip;
        since_ = "2024-05-01T10:00:00Z";
        return statusLine(true, "");
    }
    return R"({"ok":false,"error":"unknown command","running":false,"up":0,"down":0})";
}

void FakeHelper::acceptLoop() {
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Held until both lists are updated, so even a very short connection cannot remove its
        // descriptor before it was added.
        std::lock_guard lock(mu_);
        ++connections_;
        clientFds_.push_back(fd);
        conns_.emplace_back([this, fd] { serve(fd); });
    }
}

void FakeHelper::serve(int fd) {
    std::string buf;
    bool open = true;
    while (open && !stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char chunk[4096];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        size_t nl;
        // One read may carry several lines or part of one: "a\nb\nc" gives two requests and leaves
        // "c" waiting for its line feed.
        while (open && (nl = buf.find('\n')) != std::string::npos) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            {
                std::lock_guard lock(mu_);
                lines_.push_back(line);
            }
            cv_.notify_all();
            auto reply = answer(line);
            if (!reply) {
                open = false;
                break;
            }
            std::string out = *reply + "\n";
            ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        }
    }
    std::lock_guard lock(mu_);
    // Removed under the same lock as the close, so closeClients cannot shut down a descriptor
    // number that has since been reused.
    clientFds_.erase(std::remove(clientFds_.begin(), clientFds_.end(), fd), clientFds_.end());
    ::close(fd);
}

}  // namespace tarvik::fakes

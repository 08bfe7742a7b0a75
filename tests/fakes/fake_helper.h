// A stand-in for the helper daemon: a real unix socket server speaking the helper protocol.
// By default it models one tunnel ("start" brings it up, "stop" takes it down, "status" reports
// it with the counters the test sets); a script can override any answer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvik::fakes {

class FakeHelper {
  public:
    // The answer line (without its line feed) for a request, or none to close the connection.
    using Script = std::function<std::optional<std::string>(const nlohmann::json& request)>;

    explicit FakeHelper(std::string socketPath);
    ~FakeHelper();
    FakeHelper(const FakeHelper&) = delete;
    FakeHelper& operator=(const FakeHelper&) = delete;

    const std::string& path() const { return path_; }

    // Answers from the script win; when it returns the text "default", the model answers.
    void script(Script s);
    void setTunnel(bool running, std::string since = "", std::string serverIP = "");
    void setCounters(int64_t up, int64_t down);
    void setStartError(std::string error);  // "start" answers ok false with this text

    std::vector<std::string> lines() const;     // every request line, as received
    std::vector<std::string> commands() const;  // their "cmd" members
    int connections() const;
    bool waitForCommands(size_t n, std::chrono::milliseconds timeout) const;
    void closeClients();  // ends every client connection from this side

    // The model's status answer, as the real helper words it.
    std::string statusLine(bool ok, const std::string& error) const;

  private:
    void acceptLoop();
    void serve(int fd);
    std::optional<std::string> answer(const std::string& line);

    std::string path_;
    int listenFd_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    Script script_;
    bool running_ = false;
    std::string since_, serverIP_, startError_;
    int64_t up_ = 0, down_ = 0;
    std::vector<std::string> lines_;
    int connections_ = 0;
    std::vector<int> clientFds_;
    std::vector<std::thread> conns_;
    std::thread acceptor_;
};

}  // namespace tarvik::fakes

// A SOCKS5 server for in-process tests: it insists on the pipelined handshake (it answers
// nothing until greeting and request are both in), then runs the test's script on the socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include "tunbridge/packet.h"

namespace tarvik::tunbridge::test {

struct SocksRequest {
    uint8_t command = 0;
    Endpoint dst;
};

class FakeSocks {
  public:
    using Script = std::function<void(int fd, const SocksRequest& req)>;
    explicit FakeSocks(Script script);
    ~FakeSocks();
    uint16_t port() const { return port_; }
    int handshakes() const { return handshakes_; }
    int notPipelined() const { return notPipelined_; }

  private:
    void run();
    Script script_;
    int listen_ = -1;
    int stop_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> handshakes_{0}, notPipelined_{0};
    std::thread thread_;
};

// Blocking helpers with a deadline, for scripts.
bool readExact(int fd, uint8_t* buf, size_t n, int timeoutMs);
// What came until the peer closed or the time ran out; *closed tells which.
std::vector<uint8_t> readToEof(int fd, int timeoutMs, bool* closed = nullptr);
void writeAll(int fd, std::span<const uint8_t> data);
void sendReply(int fd, uint8_t code, const Endpoint& bound);

}  // namespace tarvik::tunbridge::test

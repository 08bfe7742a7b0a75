// Blocking loopback sockets for the proxy tests: a client with timeouts, a TCP echo server and a
// UDP echo server. Every wait is bounded.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

namespace tarvik::proxy::testing {

// A port that was free a moment ago on 127.0.0.1.
uint16_t freePort();

// Connects to 127.0.0.1:port with 20 s receive and send timeouts (every wait here is for
// something due at once); -1 inside on failure.
UniqueFd connectTo(uint16_t port);
bool sendAll(int fd, const std::string& data);
// Reads exactly n bytes or until EOF/timeout; returns what came.
std::string recvExactly(int fd, std::size_t n);
// Reads until the peer closes (true) or the 20 s timeout passes (false).
bool waitClosed(int fd, std::string* rest = nullptr);

// Echoes every TCP connection on 127.0.0.1 back to its sender, one thread per connection.
class TcpEcho {
  public:
    TcpEcho();
    ~TcpEcho();
    uint16_t port() const { return port_; }

  private:
    UniqueFd listener_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> conns_;
};

// A listener that never accepts, with its queue already full: the kernel drops further SYNs, so
// a connect to it hangs until the connecting side gives up.
class Backlogged {
  public:
    Backlogged();
    uint16_t port() const { return port_; }

  private:
    UniqueFd listener_;
    std::vector<UniqueFd> fillers_;
    uint16_t port_ = 0;
};

class UdpEcho {
  public:
    UdpEcho();
    ~UdpEcho();
    uint16_t port() const { return port_; }

  private:
    UniqueFd socket_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Wire bytes written as numbers: bytes({5, 1, 0}) is a SOCKS5 greeting.
inline std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s.push_back(static_cast<char>(x));
    return s;
}

// A port in network byte order.
inline std::string portBytes(uint16_t port) {
    return bytes({port >> 8, port & 0xff});
}

}  // namespace tarvik::proxy::testing

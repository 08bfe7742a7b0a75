// What the TCP and UDP sessions share, and the bridge services they use.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <string>

#include "tunbridge/event_loop.h"
#include "tunbridge/packet.h"

namespace tarvik::tunbridge {

using Clock = std::chrono::steady_clock;

enum class LogLevel : int { Debug = 0, Info = 1, Warning = 2, Error = 3, None = 4 };
void setLogLevel(LogLevel level);
bool logEnabled(LogLevel level);
void logLine(LogLevel level, const std::string& message);  // "tunbridge: " + message

// The SOCKS5 server every connection and flow goes through.
struct ProxyAddress {
    sockaddr_storage addr{};
    socklen_t len = 0;
    std::string text;
};

// Counters for tests and logs; updated by the loop thread, read from anywhere.
struct BridgeCounters {
    std::atomic<uint64_t> packetsIn{0}, packetsOut{0}, tunWriteErrors{0};
    std::atomic<uint64_t> drops[kDropReasons] = {};
    std::atomic<uint64_t> tcpAccepted{0}, tcpFailed{0}, tcpEvicted{0}, tcpTimedOut{0};
    std::atomic<uint64_t> udpSessions{0}, udpDatagramsUp{0}, udpDatagramsDown{0}, udpDropped{0};
    std::atomic<uint64_t> udpEvicted{0};
    std::atomic<uint64_t> tcpRefused{0}, udpRefused{0};  // new ones, at a cap
    std::string summary() const;
};

class Session;
class Handoff;

class SessionHost {
  public:
    virtual EventLoop& loop() = 0;
    virtual const ProxyAddress& proxy() const = 0;
    virtual Handoff* handoff() = 0;  // null: TCP and UDP go through the proxy
    virtual BridgeCounters& counters() = 0;
    virtual void writeTun(std::span<const iovec> packet) = 0;
    virtual void markDirty(Session* s) = 0;  // service() it at the end of this round
    virtual void markDead(Session* s) = 0;   // destroy it at the end of this round
    virtual void touch(Session* s) = 0;      // activity: moves it to the back of its LRU list
    virtual void connected(Session* s) = 0;  // its connect deadline no longer applies
    // A downstream ring (kTcpRingBytes), or null when the global budget is spent; then
    // waitForRing() dirties the session again once some session gives one back.
    virtual std::unique_ptr<uint8_t[]> takeRing() = 0;
    virtual void giveRing(std::unique_ptr<uint8_t[]> ring) = 0;
    virtual void waitForRing(Session* s) = 0;

  protected:
    ~SessionHost() = default;
};

class Session : public Watcher {
  public:
    virtual ~Session() = default;
    virtual void service() = 0;  // pending I/O, outside any stack callback
    virtual void expire() = 0;   // a deadline passed or the session was evicted
    virtual bool isUdp() const = 0;

    bool dead = false;
    bool dirty = false;
    Clock::time_point lastActive = Clock::now();
    Clock::time_point created = Clock::now();
    IpAddr source;  // the app's address: caps are shared fairly between addresses
    std::list<Session*>::iterator lru, connecting;
    bool inConnecting = false;
    bool inLru = false;
    bool counted = false;  // in the bridge's counts towards the caps
};

// A non-blocking TCP socket to the proxy with its connect started; -1 on failure (errno set).
int connectProxy(const ProxyAddress& proxy);

}  // namespace tarvik::tunbridge

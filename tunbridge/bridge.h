// The bridge: one thread with an epoll loop that owns the device descriptor, the TCP stack and
// every SOCKS5 socket. TCP goes through the stack, UDP is handled here directly.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "tunbridge/event_loop.h"
#include "tunbridge/handoff.h"
#include "tunbridge/limits.h"
#include "tunbridge/session.h"
#include "tunbridge/tcp_stack.h"

namespace tarvik::tunbridge {

class UdpSession;

struct EndpointHash {
    size_t operator()(const Endpoint& e) const;
};

struct IpAddrHash {
    size_t operator()(const IpAddr& a) const;
};

// How many sessions one app address holds, against the caps.
struct SourceLoad {
    size_t tcp = 0;
    size_t udp = 0;
};

class Bridge final : SessionHost, TcpStackEvents, Watcher {
  public:
    // Starts the loop thread on a packet descriptor (a TUN device, or one end of a
    // SOCK_SEQPACKET pair in tests). The descriptor stays owned by the caller.
    // vnet: the descriptor is a TUN device with IFF_VNET_HDR and offloads (see vnet.h).
    // handoff: where TCP connections and UDP flows go when the core runs in this process (it
    // must outlive the bridge); null sends them through the SOCKS5 proxy.
    static Result<std::unique_ptr<Bridge>> start(int packetFd, int mtu, const ProxyAddress& proxy,
                                                 const BridgeLimits& limits = {}, bool vnet = false,
                                                 Handoff* handoff = nullptr);
    ~Bridge();

    // Stops using the descriptor; returns once the loop has let go of it.
    void detachDevice();
    void stop();  // asks the loop to finish; join() waits for it
    void join();
    const BridgeCounters& stats() const { return counters_; }

  private:
    Bridge(int fd, int mtu, const ProxyAddress& proxy, const BridgeLimits& limits, bool vnet,
           Handoff* handoff);
    void readDeviceVnet();
    void run();
    void readDevice();
    void handleUdp(const Packet& p);
    void serviceDirty();
    void expireDeadlines();
    void reap();
    int nextTimeoutMs();
    bool makeRoom(const IpAddr& source, bool udp);
    void evict(Session* victim);
    void forget(Session* s);
    void shutdownAll();

    // SessionHost
    EventLoop& loop() override { return *loop_; }
    const ProxyAddress& proxy() const override { return proxy_; }
    Handoff* handoff() override { return handoff_; }
    BridgeCounters& counters() override { return counters_; }
    void writeTun(std::span<const iovec> packet) override;
    void markDirty(Session* s) override;
    void markDead(Session* s) override;
    void touch(Session* s) override;
    void connected(Session* s) override;
    std::unique_ptr<uint8_t[]> takeRing() override;
    void giveRing(std::unique_ptr<uint8_t[]> ring) override;
    void waitForRing(Session* s) override;

    // TcpStackEvents
    void stackOutput(std::span<const iovec> packet) override;
    bool stackAccept(std::unique_ptr<TcpConn>& conn, const Endpoint& src,
                     const Endpoint& dst) override;

    // Watcher: the device
    void onEvents(uint32_t events) override;

    int fd_;
    int mtu_;
    ProxyAddress proxy_;
    BridgeLimits limits_;
    bool vnet_;
    Handoff* handoff_;
    std::vector<uint8_t> scratch_;  // vnet: one packet of up to 64 KiB behind its header
    BridgeCounters counters_;
    std::unique_ptr<EventLoop> loop_;
    std::unique_ptr<TcpStack> stack_;
    std::thread thread_;
    bool stopping_ = false;  // loop thread only

    std::unordered_map<Session*, std::unique_ptr<Session>> sessions_;
    std::unordered_map<Endpoint, UdpSession*, EndpointHash> udp_;
    std::unordered_map<IpAddr, SourceLoad, IpAddrHash> sources_;
    log::OncePerSecond refusals_;
    std::list<Session*> tcpLru_, udpLru_, connecting_;
    std::vector<Session*> dirty_, dead_, ringWaiters_, evict_;
    size_t tcpCount_ = 0;
    std::vector<std::unique_ptr<uint8_t[]>> freeRings_;
    size_t ringsOut_ = 0;
};

}  // namespace tarvik::tunbridge

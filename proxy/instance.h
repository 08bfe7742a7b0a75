// One running proxy core: its listeners, its event-loop threads and its counters.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "common/stream_handoff.h"
#include "common/traffic.h"
#include "common/unique_fd.h"
#include "proxy/config/document.h"
#include "proxy/net/address.h"
#include "proxy/session_env.h"
#include "proxy/stats.h"

namespace tarvik::proxy {

struct InstanceOptions {
    Timeouts timeouts;
    int ioThreads = kIoThreads;
    std::size_t maxConnectionsPerInbound = kMaxConnectionsPerInbound;
    std::size_t maxConnections = kMaxConnections;
};

class Instance {
  public:
    // Checks what the document asks for; resolves and binds nothing.
    static Result<std::shared_ptr<Instance>> create(Document document,
                                                    InstanceOptions options = {});

    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    ~Instance();

    // Binds every inbound and starts the threads. A taken port fails with the OS's words.
    Status start();
    // Stops accepting, ends every connection, joins the threads and releases every port before it
    // returns. Safe to call twice and from any thread but the instance's own.
    void close();
    // The counters, or null when the document enables none.
    const Stats* stats() const { return stats_.get(); }
    // What the first (default) outbound carried, as far as the document counts it.
    Traffic traffic() const {
        return {defaultCounters_.up ? defaultCounters_.up->load(std::memory_order_relaxed) : 0,
                defaultCounters_.down ? defaultCounters_.down->load(std::memory_order_relaxed) : 0};
    }

    // Takes one TCP connection the TUN bridge hands over in this process: `coreEnd` is our end
    // of its stream socket pair (see common/stream_handoff.h). It counts against the SOCKS5
    // inbound's caps and counters, as the bridge's connections through that port did. Any
    // thread; the caller stops handing over before close(). Without a running instance or a
    // SOCKS5 inbound the connection is refused.
    void handOver(const Address& destination, UniqueFd coreEnd,
                  std::shared_ptr<HandoffSignal> signal);
    // Takes one UDP flow the bridge hands over: `coreEnd` is our end of its sequenced-packet
    // socket pair (see common/datagram_handoff.h). Caps, counters and the UDP idle timeout are
    // the SOCKS5 inbound's, as for a UDP association, and so is whether UDP is served at all; a
    // refusal closes coreEnd, which the bridge sees as the end of the flow. Any thread, as
    // handOver.
    void handOverUdp(UniqueFd coreEnd);
    // Messages of handed-over UDP flows dropped at the door (a bad length or family), and replies
    // dropped for want of room towards the bridge or for an origin it cannot answer from.
    uint64_t droppedHandoffDatagrams() const {
        return droppedHandoffDatagrams_.load(std::memory_order_relaxed);
    }

    // The port inbound `index` listens on, once started (for documents that ask for port 0 in
    // tests, and for logs).
    uint16_t boundPort(std::size_t index) const;

  private:
    struct Worker;
    struct Listener;

    Instance(Document document, InstanceOptions options);
    void stopLocked();

    Document doc_;
    InstanceOptions options_;
    std::unique_ptr<Stats> stats_;
    TrafficCounters defaultCounters_;
    std::vector<SessionEnv> envs_;            // one per inbound
    const SessionEnv* handoffEnv_ = nullptr;  // the SOCKS5 inbound's, for handed-over connections
    std::atomic<bool> accepting_{false};      // between start() and close()
    std::atomic<std::size_t> nextWorker_{0};
    // Before the workers: the last connections give their slots back as the workers go.
    SlotCount allSlots_;
    std::deque<SlotCount> inboundSlots_;  // one per inbound; a deque keeps their addresses
    log::OncePerSecond refusals_;
    std::atomic<uint64_t> droppedHandoffDatagrams_{0};

    std::mutex mu_;  // guards the state and the three below against concurrent start/close
    enum class State { Created, Running, Closed } state_ = State::Created;
    // Declared last: destroyed first, while everything the connections refer to still exists.
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<std::unique_ptr<Listener>> listeners_;
};

}  // namespace tarvik::proxy

// One app UDP socket (its source endpoint) carried through one SOCKS5 UDP ASSOCIATE: full cone,
// so every destination of that socket shares the association and replies from any origin reach it.
#pragma once

#include <deque>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "tunbridge/session.h"

namespace tarvik::tunbridge {

class UdpSession final : public Session {
  public:
    UdpSession(SessionHost& host, const Endpoint& app);
    ~UdpSession() override;

    Status start();
    // A datagram from the app to dst: sent at once, or queued while the association comes up.
    void send(const Endpoint& dst, std::span<const uint8_t> payload);
    const Endpoint& app() const { return app_; }

    void service() override;
    void expire() override;
    bool isUdp() const override { return true; }
    void onEvents(uint32_t events) override;  // the control connection

  private:
    struct RelayWatcher final : Watcher {
        UdpSession* s = nullptr;
        void onEvents(uint32_t events) override { s->onRelay(events); }
    };
    enum class State { Connecting, AwaitReply, Ready };

    void close(const std::string& why);
    bool handshake();
    Result<Endpoint> bindLocal();
    Status openRelay(const Endpoint& bound);
    void sendNow(const Endpoint& dst, std::span<const uint8_t> payload);
    void onRelay(uint32_t events);

    SessionHost& host_;
    Endpoint app_;
    State state_ = State::Connecting;
    WatchedFd ctrl_, relay_;
    UniqueFd local_;  // the relay socket from its bind (before the request) until it is watched
    RelayWatcher relayWatcher_;
    bool ctrlReadable_ = false, ctrlWritable_ = false;
    uint8_t reply_[264] = {};
    size_t replyLen_ = 0;
    std::deque<std::pair<Endpoint, std::vector<uint8_t>>> pending_;
    size_t pendingBytes_ = 0;
    bool dnsOnly_ = true;  // every datagram so far went to port 53
    int dnsOutstanding_ = 0;
};

}  // namespace tarvik::tunbridge

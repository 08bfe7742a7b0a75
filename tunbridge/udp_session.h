// One app UDP socket (its source endpoint) carried through one SOCKS5 UDP ASSOCIATE, or handed to
// the core of this process over one sequenced-packet socket pair: full cone either way, so every
// destination of that socket shares the flow and replies from any origin reach it.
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
    // A datagram from the app to dst: sent at once, or queued while the association comes up
    // (or while a handed-over flow's pair has no room).
    void send(const Endpoint& dst, std::span<const uint8_t> payload);
    const Endpoint& app() const { return app_; }
    // Carries datagrams already: a handed-over flow is ready from its start.
    bool ready() const { return state_ == State::Ready; }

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
    Status startHandoff(Handoff& handoff);
    bool handshake();
    Result<Endpoint> bindLocal();
    Status openRelay(const Endpoint& bound);
    // False only when a handed-over flow's pair is full: the datagram is still the caller's.
    bool sendNow(const Endpoint& dst, std::span<const uint8_t> payload);
    void queue(const Endpoint& dst, std::span<const uint8_t> payload);
    void flushPending();
    void onRelay(uint32_t events);
    // The far endpoint and payload of one datagram read from the relay or the pair; false for
    // one that is malformed.
    bool parseIncoming(std::span<const uint8_t> data, Endpoint& from,
                       std::span<const uint8_t>& payload) const;

    SessionHost& host_;
    Endpoint app_;
    State state_ = State::Connecting;
    WatchedFd ctrl_, relay_;  // handed over: no control connection, and the pair as the relay
    bool handedOver_ = false;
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

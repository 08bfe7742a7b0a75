// One app TCP connection carried to the proxy core: handed over in-process on a socket pair when
// the core runs here, through a SOCKS5 CONNECT otherwise. Upstream bytes are acknowledged to the
// app's window only once written to the proxy; downstream bytes are read from the proxy only while
// the ring has room, and the ring is freed once the app acknowledged everything.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "common/stream_handoff.h"
#include "common/unique_fd.h"
#include "tunbridge/session.h"
#include "tunbridge/tcp_stack.h"

namespace tarvik::tunbridge {

class TcpSession final : public Session, public TcpConnHandler {
  public:
    TcpSession(SessionHost& host, std::unique_ptr<TcpConn> conn, const Endpoint& src,
               const Endpoint& dst);
    ~TcpSession() override;

    Status start();

    void service() override;
    void expire() override;
    bool isUdp() const override { return false; }

    void tcpReadable() override;
    void tcpSent(size_t bytes) override;
    void tcpGone(bool reset) override;
    void onEvents(uint32_t events) override;

  private:
    enum class State { Connecting, AwaitReply, Relay };

    void fail(const std::string& why);
    void resetSocket();
    Status startHandoff(Handoff& handoff);
    bool handshake();
    bool awaitHandoffReply();
    bool pumpUp();
    bool pumpDown();
    void finishIfDone();
    void releaseRingIfIdle();
    size_t ringUsed() const { return static_cast<size_t>(filled_ - acked_); }

    SessionHost& host_;
    std::unique_ptr<TcpConn> conn_;
    Endpoint src_, dst_;
    WatchedFd sock_;
    State state_ = State::Connecting;
    bool readable_ = false, writable_ = false;  // edge-triggered readiness not yet used up
    bool upBlocked_ = false;
    bool rdhup_ = false;    // the proxy's FIN is already queued behind the data
    bool finUp_ = false;    // shutdown(SHUT_WR) sent to the proxy
    bool eofDown_ = false;  // the proxy finished sending
    bool finDown_ = false;  // FIN queued towards the app
    bool gone_ = false, goneReset_ = false;
    std::shared_ptr<HandoffSignal> signal_;  // set when handed over in-process
    std::array<uint8_t, 264> reply_{};       // the proxy's replies while connecting
    size_t replyLen_ = 0;

    std::unique_ptr<uint8_t[]> ring_;
    uint64_t acked_ = 0, queued_ = 0, filled_ = 0;  // positions: app-acked <= in stack <= read
};

}  // namespace tarvik::tunbridge

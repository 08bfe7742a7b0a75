// The UDP of one local association through the VLESS outbound: one Mux connection carrying XUDP
// session 0, dialled on the first datagram, ended when the association closes or goes idle.
// Everything runs on one executor; nothing here blocks the caller.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "proxy/net/address.h"
#include "proxy/session_env.h"
#include "proxy/vless/header.h"
#include "proxy/xudp/frame.h"

namespace tarvik::proxy {

// One connection as the association sees it: XUDP bytes both ways. One send and one receive
// may be in flight at once.
class XudpLink {
  public:
    virtual ~XudpLink() = default;
    virtual asio::awaitable<Status> send(std::span<const uint8_t> data) = 0;
    // Appends downlink bytes: true with data, false at the end of the stream.
    virtual asio::awaitable<Result<bool>> receive(std::vector<uint8_t>& out) = 0;
    // Half-closes once everything sent has left: the server then ends its side.
    virtual void shutdownSend() = 0;
    virtual void close() = 0;
};

using XudpDialer = std::function<asio::awaitable<Result<std::unique_ptr<XudpLink>>>()>;
// One reply for the local client, with the source the server named.
using XudpDeliver = std::function<void(const Address& source, std::span<const uint8_t> payload)>;

struct XudpTimings {
    // A keep-alive frame goes up after this long without uplink traffic, so the server does
    // not take a connection that only receives for a dead one.
    std::chrono::milliseconds keepAlive{30'000};
    // No datagram either way for this long ends the connection; the next one dials anew.
    std::chrono::milliseconds idle{120'000};
    // How long an ending connection may take to get its End frame out and see the server close.
    std::chrono::milliseconds endGrace{1'000};
};

// Datagrams waiting for the connection (while it is dialled or a send is under way); more are
// dropped, as a full socket buffer would.
inline constexpr std::size_t kXudpQueueMax = 16;
// Uplink bytes gathered into one send.
inline constexpr std::size_t kXudpBatch = 16 * 1024;

class XudpAssociation : public std::enable_shared_from_this<XudpAssociation> {
  public:
    // `flow` decides whether UDP to port 443 is taken at all; `env` gives counters and the log.
    XudpAssociation(asio::any_io_executor executor, std::string flow, XudpDialer dial,
                    XudpDeliver deliver, const SessionEnv& env, XudpTimings timings = {});
    XudpAssociation(const XudpAssociation&) = delete;
    XudpAssociation& operator=(const XudpAssociation&) = delete;

    // Sends one datagram; dials the connection first when there is none.
    void send(const Address& to, std::span<const uint8_t> payload);
    // Ends the connection (End frame, then close) and drops whatever waits. Final.
    void close();

  private:
    struct Item {
        vless::Destination to;
        std::vector<uint8_t> payload;
    };
    struct Connection {
        explicit Connection(asio::any_io_executor executor, const xudp::GlobalId& id)
            : encoder(id), timer(std::move(executor)) {}
        std::shared_ptr<XudpLink> link;  // null while dialling
        xudp::ClientEncoder encoder;
        std::optional<vless::Destination> target;  // the session's first destination
        asio::steady_timer timer;                  // keep-alive and idle, then the end grace
        std::chrono::steady_clock::time_point lastUp;
        std::chrono::steady_clock::time_point lastActivity;
        bool writing = false;
        bool keepAliveDue = false;
        bool ending = false;  // only the End frame goes out now
        bool closed = false;
    };
    using ConnectionPtr = std::shared_ptr<Connection>;

    asio::awaitable<void> dial(std::shared_ptr<XudpAssociation> self, ConnectionPtr c);
    asio::awaitable<void> writer(std::shared_ptr<XudpAssociation> self, ConnectionPtr c);
    asio::awaitable<void> reader(std::shared_ptr<XudpAssociation> self, ConnectionPtr c);
    asio::awaitable<void> ticker(std::shared_ptr<XudpAssociation> self, ConnectionPtr c);

    void kickWriter(const ConnectionPtr& c);
    // Sends End when the session was opened and half-closes, so the server ends cleanly; the
    // link is closed when the server has closed its side, or after endGrace.
    void endGracefully(ConnectionPtr c);
    // The connection failed or the server ended it: close it at once.
    void lose(ConnectionPtr c, const std::string& why);
    void closeLink(const ConnectionPtr& c);
    void logOnce(bool& logged, LogLevel level, const std::string& message);

    asio::any_io_executor executor_;
    std::string flow_;
    XudpDialer dial_;
    XudpDeliver deliver_;
    const SessionEnv& env_;
    XudpTimings timings_;
    xudp::GlobalId globalId_{};  // the same for every connection of this association
    ConnectionPtr current_;
    std::deque<Item> queue_;
    bool closed_ = false;
    // One line each per association, not one per datagram.
    bool refusedLogged_ = false;
    bool dialLogged_ = false;
    bool droppedLogged_ = false;
};

}  // namespace tarvik::proxy

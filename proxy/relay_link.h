// What every relay shares: the link between the client's socket and the far side with its one
// abort, the wait for the client's first bytes, the client reader whose buffer grows with the
// traffic, the uplink loop, and the passing on of half-closes. The freedom, VLESS and Vision
// relays are this skeleton with their own far side; Vision adds its hooks (whole records while
// it pads, the switch to raw).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/error.h"
#include "proxy/buffer_growth.h"
#include "proxy/connection_slots.h"
#include "proxy/idle_watch.h"
#include "proxy/session_env.h"

namespace tarvik::proxy {

struct RelayLink {
    // name prefixes the logged cause ("vless: ..."); env may be null (nothing is logged).
    RelayLink(asio::ip::tcp::socket c, std::string_view name, const SessionEnv* env,
              std::function<void()> closeFar)
        : client(std::move(c)), name_(name), env_(env), closeFar_(std::move(closeFar)) {}
    RelayLink(const RelayLink&) = delete;
    RelayLink& operator=(const RelayLink&) = delete;

    asio::ip::tcp::socket client;

    // Ends both directions. Only the first cause is logged: the other direction then fails
    // because of the close.
    void abort(const std::string& why);
    bool aborted() const { return aborted_; }

    // Keeps the connection's slot for the link's life, and ends the link once no byte has
    // crossed the client's socket either way for `idle` (the kernel keeps the times).
    void hold(ConnectionSlot slot, std::chrono::milliseconds idle);

  private:
    std::string name_;
    const SessionEnv* env_;
    std::function<void()> closeFar_;
    bool aborted_ = false;
    ConnectionSlot slot_;
    IdleWatch idle_;  // last: stopped first, while what its callbacks use is still here
};

// Waits up to kFirstPayloadWait for the client's first bytes and appends up to `room` of them to
// `first`, so that they leave with the header in the far side's first write. Nothing else may
// wait on the client yet: the wait is ended by cancel(). No bytes in time is no error; eof
// means the client closed at once.
asio::awaitable<std::error_code> readFirstPayload(asio::ip::tcp::socket& client,
                                                  std::vector<uint8_t>& first, std::size_t room);

// Reads from the client into a buffer that is made on the client's first byte (idle connections
// stay small) and doubles while reads fill it, up to kTunnelReadMax and as the process's growth
// budget allows.
class ClientReader {
  public:
    struct Got {
        std::size_t n = 0;   // new bytes, after the kept ones
        std::error_code ec;  // eof at the client's FIN
    };
    // Keeps the first `keep` bytes of the buffer and reads behind them.
    asio::awaitable<Got> read(asio::ip::tcp::socket& client, std::size_t keep);
    uint8_t* data() { return buf_.data(); }
    void release() {
        std::vector<uint8_t>().swap(buf_);
        growth_.reset();
    }

  private:
    std::vector<uint8_t> buf_;
    BufferGrowth growth_;
};

// The far side of an uplink, as the shared loop drives it.
struct UplinkHooks {
    std::function<asio::awaitable<Status>(std::span<const uint8_t>)> send;
    // How much of what is held may go now; the rest waits for more. All of it when unset.
    std::function<std::size_t(std::span<const uint8_t>)> cut;
    // Whether the loop should hand over (the far side no longer wants user-space writes).
    std::function<bool()> stop;
};

enum class UplinkEnd {
    Fin,      // the client's FIN; everything read went out
    Stopped,  // stop() said so; `held` bytes at reader.data() did not go out yet
    Failed,   // the link was aborted
};

// The client's bytes to the far side, counted as uplink, until its FIN or stop().
asio::awaitable<UplinkEnd> pumpUplink(RelayLink& link, ClientReader& reader,
                                      const UplinkHooks& hooks, const TrafficCounters& counters,
                                      std::size_t& held);

// Bytes to the client in order, counted as downlink; false (and the link aborted) on failure.
asio::awaitable<bool> writeToClient(RelayLink& link, std::span<const uint8_t> data,
                                    const TrafficCounters& counters);

// The far side's FIN passed on to the client; the uplink may still carry data.
void halfCloseClient(RelayLink& link);

}  // namespace tarvik::proxy

#include "proxy/relay/vless_relay.h"

#include <asio.hpp>
#include <string>

#include "proxy/relay/relay_link.h"
#include "proxy/vless/header.h"

namespace tarvik::proxy {
namespace {

using asio::ip::tcp;

// The content of one full record; a request header takes a few hundred bytes of it at most.
constexpr std::size_t kFirstRecordRoom = 16384;

// The tunnel as the far side: every byte goes through the TLS record layer, so nothing is
// spliced; the response header is taken off the first downlink bytes.
class VlessFar {
  public:
    static constexpr std::string_view kName = "vless";
    static constexpr std::size_t kFirstRoom = kFirstRecordRoom;
    static constexpr bool kDownlinkAtOnce = false;
    static constexpr bool kPlainSocket = false;

    VlessFar(std::shared_ptr<RealityStream> tunnel, std::vector<uint8_t> request)
        : tunnel_(std::move(tunnel)), request_(std::move(request)) {}

    std::vector<uint8_t> takeHeader() { return std::move(request_); }

    asio::awaitable<Status> send(std::span<const uint8_t> data) { return tunnel_->send(data); }
    std::size_t cut(std::span<const uint8_t> all) const { return all.size(); }
    bool uplinkSplices() const { return false; }
    tcp::socket& socket() { return tunnel_->socket(); }

    asio::awaitable<Result<bool>> receive(std::vector<uint8_t>& out) {
        if (headDone_) return tunnel_->receive(out);
        return receiveHead(out);
    }
    bool downlinkSplices() const { return false; }
    asio::awaitable<Status> spliceDownlink(SpliceEnd, std::function<void(std::size_t)>) {
        co_return makeError("no raw downlink");
    }

    void shutdownSend() { tunnel_->shutdownSend(); }
    void close() { tunnel_->close(); }

  private:
    // Until the response header is complete; then `out` gets what followed it.
    asio::awaitable<Result<bool>> receiveHead(std::vector<uint8_t>& out) {
        for (;;) {
            auto more = co_await tunnel_->receive(out);
            if (!more) co_return more;
            if (!*more) {
                if (!head_.empty())
                    co_return makeError("connection closed inside the response header");
                co_return more;
            }
            head_.insert(head_.end(), out.begin(), out.end());
            out.clear();
            auto length = vless::parseResponse(head_);
            if (!length) co_return length.error();
            if (!*length) continue;
            headDone_ = true;
            head_.erase(head_.begin(), head_.begin() + static_cast<std::ptrdiff_t>(**length));
            out.swap(head_);
            std::vector<uint8_t>().swap(head_);
            co_return true;
        }
    }

    std::shared_ptr<RealityStream> tunnel_;
    std::vector<uint8_t> request_;  // until the first write
    std::vector<uint8_t> head_;     // the first bytes, until the response header is complete
    bool headDone_ = false;
};

}  // namespace

void startVlessRelay(std::unique_ptr<StreamEnd> client, std::shared_ptr<RealityStream> tunnel,
                     std::vector<uint8_t> request, std::span<const uint8_t> pending,
                     const SessionEnv& env, ConnectionSlot slot) {
    auto relay = std::make_shared<Relay<VlessFar>>(std::move(client), &env, env.counters,
                                                   std::move(tunnel), std::move(request));
    runRelay(std::move(relay), std::move(slot), env.timeouts.tcpIdle, pending);
}

}  // namespace tarvik::proxy

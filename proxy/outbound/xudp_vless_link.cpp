#include "proxy/outbound/xudp_vless_link.h"

#include <optional>
#include <utility>

#include "proxy/outbound/outbound.h"
#include "proxy/outbound/vless_outbound.h"
#include "proxy/stream/reality_stream.h"
#include "proxy/stream/vision_stream.h"

namespace tarvik::proxy {
namespace {

class VisionLink final : public XudpLink {
  public:
    VisionLink(std::shared_ptr<RealityStream> tunnel, const vless::Uuid& user,
               std::vector<uint8_t> request)
        : stream_(std::move(tunnel), user, std::move(request), VisionStream::Payload::Udp) {}

    asio::awaitable<Status> send(std::span<const uint8_t> data) override {
        co_return co_await stream_.send(data);
    }
    asio::awaitable<Result<bool>> receive(std::vector<uint8_t>& out) override {
        co_return co_await stream_.receive(out);
    }
    void shutdownSend() override { stream_.shutdownSend(); }
    void close() override { stream_.close(); }

  private:
    VisionStream stream_;
};

// No flow: the request header leaves with the first frames, the response header is taken off
// the first downlink bytes here.
class PlainLink final : public XudpLink {
  public:
    PlainLink(std::shared_ptr<RealityStream> tunnel, std::vector<uint8_t> request)
        : tunnel_(std::move(tunnel)), request_(std::move(request)) {}

    asio::awaitable<Status> send(std::span<const uint8_t> data) override {
        if (request_.empty()) co_return co_await tunnel_->send(data);
        std::vector<uint8_t> first = std::move(request_);
        request_.clear();
        first.insert(first.end(), data.begin(), data.end());
        co_return co_await tunnel_->send(first);
    }

    asio::awaitable<Result<bool>> receive(std::vector<uint8_t>& out) override {
        while (head_) {
            auto more = co_await tunnel_->receive(*head_);
            if (!more || !*more) co_return more;
            auto length = vless::parseResponse(*head_);
            if (!length) co_return length.error();
            if (!*length) continue;
            out.insert(out.end(), head_->begin() + static_cast<std::ptrdiff_t>(**length),
                       head_->end());
            head_.reset();
            if (!out.empty()) co_return true;
        }
        co_return co_await tunnel_->receive(out);
    }

    void shutdownSend() override { tunnel_->shutdownSend(); }
    void close() override { tunnel_->close(); }

  private:
    std::shared_ptr<RealityStream> tunnel_;
    std::vector<uint8_t> request_;                             // until the first send
    std::optional<std::vector<uint8_t>> head_{std::in_place};  // until the response header is done
};

asio::awaitable<Result<std::unique_ptr<XudpLink>>> dialLink(const SessionEnv& env) {
    const Outbound& outbound = *env.outbound;
    auto user = vless::parseUserId(outbound.vless.id);
    if (!user) co_return user.error();
    // A Mux request names no destination of its own.
    const Address none;
    OutboundLink link =
        co_await dialVless(none, outbound, env.timeouts.connect, vless::Command::Mux);
    if (!link.ok()) co_return makeError(link.error);
    std::unique_ptr<XudpLink> result;
    if (outbound.vless.flow.empty())
        result = std::make_unique<PlainLink>(std::move(link.tunnel), std::move(link.request));
    else
        result =
            std::make_unique<VisionLink>(std::move(link.tunnel), *user, std::move(link.request));
    co_return result;
}

}  // namespace

XudpDialer vlessXudpDialer(const SessionEnv& env) {
    return [&env] { return dialLink(env); };
}

}  // namespace tarvik::proxy

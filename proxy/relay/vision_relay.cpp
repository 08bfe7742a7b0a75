#include "proxy/relay/vision_relay.h"

#include <asio.hpp>
#include <string>

#include "proxy/limits.h"
#include "proxy/relay/relay_link.h"
#include "proxy/stream/vision_stream.h"

namespace tarvik::proxy {
namespace {

using asio::ip::tcp;

// A client write taken in one go while padding: the first one shares a record with the header.
constexpr std::size_t kFirstRead = 8192;

// The Vision stream as the far side: framed while it pads, then, direction by direction, the
// bare socket, which the skeleton splices to once nothing is left in user space.
class VisionFar {
  public:
    static constexpr std::string_view kName = "vision";
    static constexpr std::size_t kFirstRoom = kFirstRead;
    static constexpr bool kDownlinkAtOnce = false;
    static constexpr bool kPlainSocket = false;

    VisionFar(std::shared_ptr<RealityStream> tunnel, const vless::Uuid& user,
              std::vector<uint8_t> request, const SessionEnv& env)
        : vision_(std::move(tunnel), user, std::move(request), VisionStream::Payload::Tcp),
          env_(env) {}
    ~VisionFar() {
        if (!env_.logs(LogLevel::Debug)) return;
        std::string line = "vision: closed, uplink ";
        line += vision_.uplinkRaw() ? "raw" : "tls";
        line += ", downlink ";
        line += vision_.downlinkRaw() ? "raw" : "tls";
        if (vision_.droppedOuterClose()) line += ", outer alert dropped";
        env_.log(LogLevel::Debug, line);
    }
    VisionFar(const VisionFar&) = delete;
    VisionFar& operator=(const VisionFar&) = delete;

    // The request header stays in the stream, which sends it with the first frame.
    std::vector<uint8_t> takeHeader() { return {}; }

    // An empty first write gives the camouflage frame.
    asio::awaitable<Status> send(std::span<const uint8_t> data) { return vision_.send(data); }
    // While Vision pads, writes are cut at inner records (a write of whole records may end the
    // padding); once the uplink went raw the skeleton hands over.
    std::size_t cut(std::span<const uint8_t> all) const {
        return vision_.uplinkWantsRecords() ? vision_.uplinkRecordsPrefix(all) : all.size();
    }
    // The inner TLS from here on: kernel to kernel. Its half-close is then a FIN, never an
    // outer alert.
    bool uplinkSplices() const { return vision_.uplinkRaw(); }
    tcp::socket& socket() { return vision_.socket(); }

    asio::awaitable<Result<bool>> receive(std::vector<uint8_t>& out) {
        if (out.capacity() > kTunnelReadMax) std::vector<uint8_t>().swap(out);
        return vision_.receive(out);
    }
    bool downlinkSplices() const { return vision_.downlinkSettled(); }
    asio::awaitable<Status> spliceDownlink(SpliceEnd near, std::function<void(std::size_t)> moved) {
        return vision_.spliceDownlink(near, std::move(moved));
    }

    void shutdownSend() { vision_.shutdownSend(); }
    void close() { vision_.close(); }

  private:
    VisionStream vision_;
    const SessionEnv& env_;
};

}  // namespace

void startVisionRelay(std::unique_ptr<StreamEnd> client, std::shared_ptr<RealityStream> tunnel,
                      const vless::Uuid& user, std::vector<uint8_t> request,
                      std::span<const uint8_t> pending, const SessionEnv& env,
                      ConnectionSlot slot) {
    auto relay = std::make_shared<Relay<VisionFar>>(
        std::move(client), &env, env.counters, std::move(tunnel), user, std::move(request), env);
    runRelay(std::move(relay), std::move(slot), env.timeouts.tcpIdle, pending);
}

}  // namespace tarvik::proxy

// The one relay skeleton. The client's stream is the near side; a protocol's connection (a
// socket to the destination, a VLESS tunnel, a Vision stream) is the far side. The skeleton owns
// both directions: the wait for the client's first bytes, the uplink with its growing buffer,
// the downlink, the passing on of half-closes, the one abort, the idle timeout, the counters,
// and the kernel-to-kernel paths where both ends are sockets. A far side supplies only how to
// write to, read from and close its end (see FarSide).
#pragma once

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/error.h"
#include "proxy/connection_slots.h"
#include "proxy/relay/buffer_growth.h"
#include "proxy/relay/idle_watch.h"
#include "proxy/relay/splice_pump.h"
#include "proxy/session_env.h"
#include "proxy/stats.h"
#include "proxy/stream/stream_end.h"

namespace tarvik::proxy {

// What a protocol gives the skeleton. Members are called directly (no indirection per chunk):
//   kName            prefixes the logged cause of an abort ("vless: ...")
//   kFirstRoom       when the client sent nothing with its handshake, wait briefly for up to
//                    this many bytes (less the header) to go in the first write; 0: no wait
//   kDownlinkAtOnce  the downlink starts with the relay, not after the first write
//   takeHeader()     bytes that lead the first write, not counted as traffic
//   send(b)          writes b to the far end
//   cut(all)         how much of the held uplink bytes may go now; the rest waits for more
//   uplinkSplices()  the uplink may now go kernel to kernel (to socket())
//   receive(out)     appends the far end's next bytes; false at its end
//   downlinkSplices() / spliceDownlink(near, moved): the same for the downlink, telling
//                    `moved` of what it moves
//   kPlainSocket     socket() is the far end itself, nothing framed on it: the skeleton splices
//                    from it directly and spliceDownlink() is not needed
//   shutdownSend(), close()
template <class F>
concept FarSideCalls = requires(F& far, const F& seen, std::span<const uint8_t> bytes,
                                std::vector<uint8_t>& out) {
    { F::kName } -> std::convertible_to<std::string_view>;
    { F::kFirstRoom } -> std::convertible_to<std::size_t>;
    { F::kDownlinkAtOnce } -> std::convertible_to<bool>;
    { F::kPlainSocket } -> std::convertible_to<bool>;
    { far.takeHeader() } -> std::same_as<std::vector<uint8_t>>;
    { far.send(bytes) } -> std::same_as<asio::awaitable<Status>>;
    { seen.cut(bytes) } -> std::same_as<std::size_t>;
    { seen.uplinkSplices() } -> std::same_as<bool>;
    { far.socket() } -> std::same_as<asio::ip::tcp::socket&>;
    { far.receive(out) } -> std::same_as<asio::awaitable<Result<bool>>>;
    { seen.downlinkSplices() } -> std::same_as<bool>;
    far.shutdownSend();
    far.close();
};

template <class F>
concept SplicesItsDownlink = requires(F& far, SpliceEnd near,
                                      std::function<void(std::size_t)> moved) {
    { far.spliceDownlink(near, moved) } -> std::same_as<asio::awaitable<Status>>;
};

// The skeleton splices a plain socket's downlink itself; any other far side does its own.
template <class F>
concept DownlinkSplicing = F::kPlainSocket || SplicesItsDownlink<F>;

template <class F>
concept FarSide = FarSideCalls<F> && DownlinkSplicing<F>;

// Waits up to kFirstPayloadWait for the client's first bytes and appends up to `room` of them to
// `first`, so that they leave with the header in the far side's first write. Nothing else may
// wait on the client yet: the wait is ended by cancel(). No bytes in time is no error; eof
// means the client closed at once.
asio::awaitable<std::error_code> readFirstPayload(StreamEnd& client, std::vector<uint8_t>& first,
                                                  std::size_t room);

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
    asio::awaitable<Got> read(StreamEnd& client, std::size_t keep);
    uint8_t* data() { return buf_.data(); }
    void release() {
        std::vector<uint8_t>().swap(buf_);
        growth_.reset();
    }

  private:
    std::vector<uint8_t> buf_;
    BufferGrowth growth_;
};

// Both sockets in non-blocking mode, as splice(2) needs them.
bool nonBlocking(SpliceEnd a, SpliceEnd b);

// The rest of one direction kernel to kernel, counted as written to `to`: what left the pipe,
// which is all of what entered it once the pump is done. Both sockets must be non-blocking.
// `near` (the client's stream) hears of the bytes that crossed it.
asio::awaitable<PumpEnd> spliceUp(SpliceEnd from, SpliceEnd to, const TrafficCounters& counters,
                                  StreamEnd& near);
asio::awaitable<PumpEnd> spliceDown(SpliceEnd from, SpliceEnd to, const TrafficCounters& counters,
                                    StreamEnd& near);

// "name: why" at Info, when `env` is set.
void logAbort(const SessionEnv* env, std::string_view name, const std::string& why);

// One relay: the far side, the client's stream and what the two directions share. Kept alive by
// the coroutines of both directions.
template <FarSide Far>
struct Relay {
    // `log` may be null (nothing is logged); the far side is made in place from `farArgs`.
    template <class... FarArgs>
    Relay(std::unique_ptr<StreamEnd> n, const SessionEnv* l, TrafficCounters c,
          FarArgs&&... farArgs)
        : far(std::forward<FarArgs>(farArgs)...), near(std::move(n)), log(l), counters(c) {}
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Ends both directions. Only the first cause is logged: the other direction then fails
    // because of the close.
    void abort(const std::string& why) {
        if (!aborted && !why.empty()) logAbort(log, Far::kName, why);
        aborted = true;
        near->close();
        far.close();
    }

    Far far;
    std::unique_ptr<StreamEnd> near;
    const SessionEnv* log;
    TrafficCounters counters;
    bool aborted = false;
    ConnectionSlot slot;
    IdleWatch idle;  // last: stopped first, while what its callbacks use is still here
};

// The coroutines keep to shapes gcc 12 translates reliably: free functions holding the relay by
// a shared_ptr, and no lambda made inside an await expression.
namespace relay_detail {

// What a far side's own downlink splice moved: counted, and activity on the client's stream.
template <class Relay>
struct SplicedDown {
    Relay* r;
    void operator()(std::size_t n) const {
        r->counters.addDown(n);
        r->near->spliced();
    }
};

enum class UplinkEnd {
    Fin,     // the client's FIN; everything read went out
    Splice,  // the rest may go kernel to kernel; nothing is held
    Failed,  // the relay was aborted
};

// The client's bytes to the far side through user space, until the client's FIN or until the
// far side lets the uplink go kernel to kernel. The caller holds the relay.
template <FarSide Far>
asio::awaitable<UplinkEnd> pumpUplink(Relay<Far>& r) {
    ClientReader reader;
    std::size_t held = 0;
    bool fin = false;
    bool splice = false;
    while (!fin) {
        if (r.near->spliceEnd() && r.far.uplinkSplices()) {
            splice = true;
            break;
        }
        auto got = co_await reader.read(*r.near, held);
        if (got.ec == asio::error::eof) {
            fin = true;
        } else if (got.ec) {
            r.abort("");
            co_return UplinkEnd::Failed;
        }
        const std::size_t total = held + got.n;
        std::span<const uint8_t> all(reader.data(), total);
        // At the FIN everything goes: nothing more will complete a held part.
        const std::size_t cut = fin ? total : r.far.cut(all);
        if (cut > 0) {
            if (auto err = co_await r.far.send(all.first(cut))) {
                r.abort(err->text);
                co_return UplinkEnd::Failed;
            }
            r.counters.addUp(cut);
        }
        held = total - cut;
        std::copy(reader.data() + cut, reader.data() + total, reader.data());
    }
    if (held > 0) {
        // The part of a record behind the write that switched: already raw.
        std::span<const uint8_t> rest(reader.data(), held);
        if (auto err = co_await r.far.send(rest)) {
            r.abort(err->text);
            co_return UplinkEnd::Failed;
        }
        r.counters.addUp(held);
    }
    co_return splice ? UplinkEnd::Splice : UplinkEnd::Fin;
}

template <FarSide Far>
asio::awaitable<void> downlink(std::shared_ptr<Relay<Far>> r) {
    std::vector<uint8_t> data;
    for (;;) {
        std::optional<SpliceEnd> near = r->near->spliceEnd();
        if (near && r->far.downlinkSplices()) {
            // Kernel to kernel once the far side has nothing left for it in user space.
            std::vector<uint8_t>().swap(data);
            if (!nonBlocking(*near, r->far.socket())) {
                r->abort("");
                co_return;
            }
            if constexpr (Far::kPlainSocket) {
                if (co_await spliceDown(r->far.socket(), *near, r->counters, *r->near) ==
                    PumpEnd::Failed) {
                    r->abort("");
                    co_return;
                }
            } else {
                std::function<void(std::size_t)> moved = SplicedDown<Relay<Far>>{r.get()};
                if (auto err = co_await r->far.spliceDownlink(*near, std::move(moved))) {
                    r->abort(err->text);
                    co_return;
                }
            }
            r->near->shutdownSend();
            co_return;
        }
        data.clear();
        auto more = co_await r->far.receive(data);
        if (!more) {
            r->abort(more.error().text);
            co_return;
        }
        if (!*more) {
            // Pass the half-close on; the uplink may still carry data.
            r->near->shutdownSend();
            co_return;
        }
        if (data.empty()) continue;
        r->counters.addDown(data.size());
        std::error_code ec;
        co_await r->near->write(data, ec);
        if (ec) {
            r->abort("");
            co_return;
        }
    }
}

template <FarSide Far>
asio::awaitable<void> uplink(std::shared_ptr<Relay<Far>> r, std::vector<uint8_t> first,
                             std::size_t header) {
    std::error_code ec;
    // The client speaks first in most protocols: its first bytes go with the header.
    if (Far::kFirstRoom > 0 && first.size() == header)
        ec = co_await readFirstPayload(*r->near, first, Far::kFirstRoom - header);
    const bool ended = ec == asio::error::eof;
    if (ec && !ended) {
        r->abort("");
        co_return;
    }
    if (auto err = co_await r->far.send(first)) {
        r->abort(err->text);
        co_return;
    }
    r->counters.addUp(first.size() - header);
    std::vector<uint8_t>().swap(first);
    if constexpr (!Far::kDownlinkAtOnce)
        asio::co_spawn(r->near->executor(), downlink(r), asio::detached);
    if (!ended) {
        const UplinkEnd end = co_await pumpUplink(*r);
        if (end == UplinkEnd::Failed) co_return;
        if (end == UplinkEnd::Splice) {
            std::optional<SpliceEnd> near = r->near->spliceEnd();
            if (!near || !nonBlocking(*near, r->far.socket()) ||
                co_await spliceUp(*near, r->far.socket(), r->counters, *r->near) ==
                    PumpEnd::Failed ||
                r->near->resetByPeer()) {
                r->abort("");
                co_return;
            }
        }
    }
    // Pass the half-close on; the downlink may still carry data.
    r->far.shutdownSend();
}

}  // namespace relay_detail

// Runs `r` until both directions have ended, or nothing crossed the client's stream for `idle`;
// `pending` (what the client sent with its handshake) goes first. The relay keeps `slot` until
// it ends.
template <FarSide Far>
void runRelay(std::shared_ptr<Relay<Far>> r, ConnectionSlot slot, std::chrono::milliseconds idle,
              std::span<const uint8_t> pending) {
    Relay<Far>* raw = r.get();
    raw->slot = std::move(slot);
    raw->idle.start(
        raw->near->executor(), idle, [raw] { return raw->near->quietFor(); },
        [raw, idle] { raw->abort("idle for " + std::to_string(idle.count() / 1000) + " s"); });
    std::vector<uint8_t> first = raw->far.takeHeader();
    const std::size_t header = first.size();
    first.insert(first.end(), pending.begin(), pending.end());
    auto executor = raw->near->executor();
    // A downlink that starts at once waits on the far side before the first byte goes there.
    if constexpr (Far::kDownlinkAtOnce)
        asio::co_spawn(executor, relay_detail::downlink(r), asio::detached);
    asio::co_spawn(executor, relay_detail::uplink(std::move(r), std::move(first), header),
                   asio::detached);
}

}  // namespace tarvik::proxy

#include "proxy/relay/relay_link.h"

#include "proxy/limits.h"

namespace tarvik::proxy {

void logAbort(const SessionEnv* env, std::string_view name, const std::string& why) {
    if (env) env->log(LogLevel::Info, std::string(name) + ": " + why);
}

bool nonBlocking(SpliceEnd a, SpliceEnd b) {
    return a.nonBlocking() && b.nonBlocking();
}

// Not coroutines: the caller awaits the pump itself, one frame fewer per idle connection.
asio::awaitable<PumpEnd> spliceUp(SpliceEnd from, SpliceEnd to, const TrafficCounters& counters,
                                  StreamEnd& near) {
    return splicePump(from, to, [&counters, &near](std::size_t n) {
        counters.addUp(n);
        near.spliced();
    });
}

asio::awaitable<PumpEnd> spliceDown(SpliceEnd from, SpliceEnd to, const TrafficCounters& counters,
                                    StreamEnd& near) {
    return splicePump(from, to, [&counters, &near](std::size_t n) {
        counters.addDown(n);
        near.spliced();
    });
}

asio::awaitable<std::error_code> readFirstPayload(StreamEnd& client, std::vector<uint8_t>& first,
                                                  std::size_t room) {
    std::error_code ec;
    auto waiting = std::make_shared<bool>(true);  // a late expiry must not cancel later reads
    asio::steady_timer wait(client.executor(), kFirstPayloadWait);
    wait.async_wait([&client, waiting](std::error_code e) {
        if (e || !*waiting) return;
        client.cancel();
    });
    co_await client.waitReadable(ec);
    *waiting = false;
    wait.cancel();
    if (ec == asio::error::operation_aborted) co_return std::error_code{};
    if (ec) co_return ec;
    const std::size_t at = first.size();
    first.resize(at + room);
    std::size_t n = co_await client.readSome({first.data() + at, room}, ec);
    first.resize(at + (ec ? 0 : n));
    co_return ec;
}

asio::awaitable<ClientReader::Got> ClientReader::read(StreamEnd& client, std::size_t keep) {
    Got got;
    if (buf_.empty()) {
        co_await client.waitReadable(got.ec);
        if (got.ec) co_return got;
        buf_.resize(kTunnelReadMin);
    }
    // Held bytes leave too little room: the read needs it, budget or not.
    if (buf_.size() - keep < kTunnelReadMin / 2 &&
        growth_.grow(buf_.size(), 2 * buf_.size(), /*force=*/true))
        buf_.resize(2 * buf_.size());
    got.n = co_await client.readSome({buf_.data() + keep, buf_.size() - keep}, got.ec);
    if (got.ec) got.n = 0;
    if (!got.ec && got.n == buf_.size() - keep && buf_.size() < kTunnelReadMax &&
        growth_.grow(buf_.size(), 2 * buf_.size()))
        buf_.resize(2 * buf_.size());
    co_return got;
}

}  // namespace tarvik::proxy

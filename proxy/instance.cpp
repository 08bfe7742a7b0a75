#include "proxy/instance.h"

#include <signal.h>

#include <asio.hpp>
#include <optional>

#include "common/log.h"
#include "proxy/inbound/handoff_inbound.h"
#include "proxy/inbound/http_inbound.h"
#include "proxy/inbound/socks5_inbound.h"
#include "proxy/inbound/udp_handoff_inbound.h"
#include "proxy/outbound/vless_outbound.h"

namespace tarvik::proxy {

using asio::ip::tcp;

struct Instance::Worker {
    asio::io_context io{1};  // one thread per context: no locking inside a connection
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread thread;
};

struct Instance::Listener {
    explicit Listener(asio::io_context& io) : acceptor(io) {}
    tcp::acceptor acceptor;
    uint16_t port = 0;
};

namespace {

// Tag "proxy" and direction "uplink" give "outbound>>>proxy>>>traffic>>>uplink".
std::string counterName(const std::string& tag, std::string_view direction) {
    return "outbound>>>" + tag + ">>>traffic>>>" + std::string(direction);
}

// At a cap the newest connection goes at once with a reset, so that its client fails rather than
// waits; one line a second says so.
void refuse(tcp::socket& socket, const SessionEnv& env, log::OncePerSecond& refusals) {
    std::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
    // The level is tested first, so a message that would not be logged does not use up this
    // second's turn.
    if (!env.logs(LogLevel::Warning) || !refusals.due()) return;
    // The slot was refused before this point, so the full cap is worked out from the current
    // count. When both are full, the inbound is named.
    const bool inboundFull = env.inboundSlots->open.load() >= env.inboundSlots->cap;
    const SlotCount& full = inboundFull ? *env.inboundSlots : *env.allSlots;
    std::string which =
        inboundFull
            ? (env.inbound->protocol == Inbound::Protocol::Socks ? "socks inbound" : "http inbound")
            : "all inbounds";
    env.log(LogLevel::Warning,
            which + ": " + std::to_string(full.cap) + " connections open, refusing new ones");
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, std::vector<asio::io_context*> ios,
                                 const SessionEnv& env, log::OncePerSecond& refusals) {
    // The list of contexts is a copy because the vector in start is gone by the time the loop
    // runs; acceptor, env and refusals are references and must outlive the loop.
    std::size_t next = 0;
    asio::steady_timer backoff(acceptor.get_executor());
    for (;;) {
        // Connections are spread over the workers and stay on the one they land on.
        asio::io_context& io = *ios[next++ % ios.size()];
        // The socket is bound to the chosen worker's context, not the acceptor's, so the session
        // started on its executor runs on that worker's thread.
        tcp::socket socket(io);
        std::error_code ec;
        co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        // A closed acceptor ends the loop; other errors are treated as passing.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            // Out of descriptors and the like: wait a little instead of spinning.
            env.log(LogLevel::Warning, "accept: " + ec.message());
            backoff.expires_after(std::chrono::milliseconds(50));
            co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        auto slot = ConnectionSlot::take(*env.inboundSlots, *env.allSlots);
        if (!slot) {
            refuse(socket, env, refusals);
            continue;
        }
        if (env.inbound->protocol == Inbound::Protocol::Socks)
            startSocksSession(std::move(socket), env, std::move(*slot));
        else
            startHttpSession(std::move(socket), env, std::move(*slot));
    }
}

}  // namespace

Result<std::shared_ptr<Instance>> Instance::create(Document document, InstanceOptions options) {
    // The constructor takes the first outbound without a check of its own, so an empty list has to
    // stop here.
    if (document.outbounds.empty()) return makeError("no outbound");
    for (const auto& out : document.outbounds) {
        if (out.protocol != Outbound::Protocol::Vless) continue;
        if (auto err = checkVless(out.vless)) return wrap("vless outbound", *err);
    }
    if (options.ioThreads < 1) options.ioThreads = 1;
    return std::shared_ptr<Instance>(new Instance(std::move(document), options));
}

Instance::Instance(Document document, InstanceOptions options)
    : doc_(std::move(document)), options_(options), allSlots_(options.maxConnections) {
    TrafficCounters counters;
    if (doc_.stats) {
        stats_ = std::make_unique<Stats>();
        for (const auto& out : doc_.outbounds) {
            if (out.tag.empty()) continue;
            auto* up =
                doc_.statsOutboundUplink ? stats_->add(counterName(out.tag, "uplink")) : nullptr;
            auto* down = doc_.statsOutboundDownlink ? stats_->add(counterName(out.tag, "downlink"))
                                                    : nullptr;
            if (&out == &doc_.outbounds.front()) counters = TrafficCounters{up, down};
        }
    }
    defaultCounters_ = counters;
    for (const auto& in : doc_.inbounds) {
        SessionEnv env;
        env.inbound = &in;
        env.outbound = &doc_.outbounds.front();
        env.counters = counters;
        env.timeouts = options_.timeouts;
        env.logLevel = doc_.logLevel;
        env.inboundSlots = &inboundSlots_.emplace_back(options_.maxConnectionsPerInbound);
        env.allSlots = &allSlots_;
        envs_.push_back(env);
    }
    for (const auto& env : envs_) {
        if (env.inbound->protocol == Inbound::Protocol::Socks) {
            handoffEnv_ = &env;
            break;
        }
    }
}

Instance::~Instance() {
    close();
    // Only left when close ran on one of our own threads: that thread cannot be joined, and its
    // context must not be destroyed under it.
    for (auto& w : workers_) {
        if (w->thread.joinable()) w->thread.detach();
        [[maybe_unused]] Worker* leaked = w.release();
    }
}

Status Instance::start() {
    std::lock_guard lock(mu_);
    if (state_ == State::Running) return makeError("already started");
    if (state_ == State::Closed) return makeError("closed");
    // Relays splice into sockets, which raises SIGPIPE when the peer has gone.
    ::signal(SIGPIPE, SIG_IGN);

    for (int i = 0; i < options_.ioThreads; ++i) workers_.push_back(std::make_unique<Worker>());
    std::vector<asio::io_context*> ios;
    for (auto& w : workers_) ios.push_back(&w->io);

    for (std::size_t i = 0; i < doc_.inbounds.size(); ++i) {
        const Inbound& in = doc_.inbounds[i];
        auto& io = workers_[i % workers_.size()]->io;
        auto listener = std::make_unique<Listener>(io);
        std::error_code ec;
        tcp::endpoint endpoint(asio::ip::make_address(in.listen, ec), in.port);
        if (!ec) listener->acceptor.open(endpoint.protocol(), ec);
        // Lets a new instance bind at once while connections of a closed one linger.
        if (!ec) listener->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) listener->acceptor.bind(endpoint, ec);
        if (!ec) listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) listener->port = listener->acceptor.local_endpoint(ec).port();
        if (ec) {
            std::string where = endpoint.address().is_v6() ? "[" + in.listen + "]" : in.listen;
            // Acceptors before the contexts they belong to.
            listener.reset();
            listeners_.clear();
            workers_.clear();
            return makeError("listen tcp " + where + ":" + std::to_string(in.port) + ": " +
                             ec.message());
        }
        listeners_.push_back(std::move(listener));
    }

    for (std::size_t i = 0; i < listeners_.size(); ++i) {
        auto& acceptor = listeners_[i]->acceptor;
        asio::co_spawn(acceptor.get_executor(), acceptLoop(acceptor, ios, envs_[i], refusals_),
                       asio::detached);
    }
    for (auto& w : workers_) {
        w->guard.emplace(w->io.get_executor());
        w->thread = std::thread([io = &w->io] { io->run(); });
    }
    state_ = State::Running;
    accepting_.store(true);
    if (envs_.empty() || envs_.front().logs(LogLevel::Info))
        log::line("proxy: started with " + std::to_string(listeners_.size()) + " inbounds");
    return std::nullopt;
}

void Instance::close() {
    accepting_.store(false);
    std::lock_guard lock(mu_);
    state_ = State::Closed;
    if (!workers_.empty()) stopLocked();
}

void Instance::stopLocked() {
    auto self = std::this_thread::get_id();
    for (auto& w : workers_) {
        if (w->thread.get_id() == self) {
            // Joining ourselves would deadlock; stop what can be stopped and leave the rest.
            log::line("proxy: close called from an event-loop thread");
            // The workers stay in the list, so a later close from an outside thread can still join
            // them and finish the job.
            for (auto& x : workers_) x->io.stop();
            return;
        }
    }
    for (auto& w : workers_) {
        w->guard.reset();
        // All contexts are told to stop before the first join, so the threads wind down together
        // rather than one after another.
        w->io.stop();
    }
    for (auto& w : workers_) {
        if (w->thread.joinable()) w->thread.join();
    }
    // No thread runs now. Listening ports first, then every connection with its context.
    for (auto& l : listeners_) {
        std::error_code ignored;
        l->acceptor.close(ignored);
    }
    listeners_.clear();
    // Sessions destroyed with their contexts still refer to envs_, so this has to happen while
    // that member exists.
    workers_.clear();
}

void Instance::handOver(const Address& destination, UniqueFd coreEnd,
                        std::shared_ptr<HandoffSignal> signal) {
    if (!accepting_.load() || !handoffEnv_ || workers_.empty()) {
        signal->aborted.store(true);
        return;  // the close of coreEnd tells the bridge
    }
    // Spread over the workers like accepted connections; each stays on the one it lands on.
    Worker& worker = *workers_[nextWorker_.fetch_add(1) % workers_.size()];
    asio::post(worker.io, [this, io = &worker.io, destination, fd = std::move(coreEnd),
                           signal = std::move(signal)]() mutable {
        const SessionEnv& env = *handoffEnv_;
        auto slot = ConnectionSlot::take(*env.inboundSlots, *env.allSlots);
        if (!slot) {
            signal->aborted.store(true);
            if (env.logs(LogLevel::Warning) && refusals_.due())
                env.log(LogLevel::Warning, "tun: connection caps reached, refusing new ones");
            return;
        }
        asio::local::stream_protocol::socket client(*io);
        std::error_code ec;
        client.assign(asio::local::stream_protocol(), fd.get(), ec);
        if (ec) {
            signal->aborted.store(true);
            return;
        }
        fd.release();
        startHandoffSession(std::move(client), destination, std::move(signal), env,
                            std::move(*slot));
    });
}

void Instance::handOverUdp(UniqueFd coreEnd) {
    // As through the port: no UDP unless the SOCKS5 inbound answers UDP ASSOCIATE.
    if (!accepting_.load() || !handoffEnv_ || !handoffEnv_->inbound->socks.udp || workers_.empty())
        return;
    Worker& worker = *workers_[nextWorker_.fetch_add(1) % workers_.size()];
    asio::post(worker.io, [this, io = &worker.io, fd = std::move(coreEnd)]() mutable {
        const SessionEnv& env = *handoffEnv_;
        auto slot = ConnectionSlot::take(*env.inboundSlots, *env.allSlots);
        if (!slot) {
            if (env.logs(LogLevel::Warning) && refusals_.due())
                env.log(LogLevel::Warning, "tun: connection caps reached, refusing new udp flows");
            return;
        }
        asio::generic::seq_packet_protocol::socket flow(*io);
        std::error_code ec;
        flow.assign(asio::generic::seq_packet_protocol(AF_UNIX, 0), fd.get(), ec);
        if (ec) return;
        fd.release();
        startUdpHandoffSession(std::move(flow), env, std::move(*slot), droppedHandoffDatagrams_);
    });
}

uint16_t Instance::boundPort(std::size_t index) const {
    // Also 0 before start and after close, when the list is empty.
    return index < listeners_.size() ? listeners_[index]->port : 0;
}

}  // namespace tarvik::proxy

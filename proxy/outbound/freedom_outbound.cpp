#include "proxy/outbound/freedom_outbound.h"

#include <asio.hpp>
#include <cctype>
#include <memory>

#include "proxy/net/endpoint.h"
#include "proxy/net/socket_options.h"

namespace tarvik::proxy {
namespace {

using asio::redirect_error;
using asio::use_awaitable;
using asio::ip::tcp;

bool plausibleDomain(const std::string& d) {
    if (d.empty() || d.size() > 253) return false;
    for (char c : d) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'))
            return false;
    }
    return true;
}

bool wanted(const asio::ip::address& ip, DomainStrategy strategy) {
    switch (strategy) {
        case DomainStrategy::UseIPv4:
            return ip.is_v4();
        case DomainStrategy::UseIPv6:
            return ip.is_v6();
        case DomainStrategy::AsIs:
        case DomainStrategy::UseIP:
            return true;
    }
    return true;
}

// Everything a dial touches, shared with the deadline's handler so that the handler can cut the
// dial short without outliving what it closes.
struct DialState {
    explicit DialState(const asio::any_io_executor& ex) : resolver(ex), socket(ex), deadline(ex) {}
    tcp::resolver resolver;
    tcp::socket socket;
    asio::steady_timer deadline;
    bool timedOut = false;
};

}  // namespace

OutboundFailure TcpDial::failure() const {
    if (timedOut) return OutboundFailure::TimedOut;
    if (error == asio::error::connection_refused) return OutboundFailure::Refused;
    if (error == asio::error::network_unreachable) return OutboundFailure::NetworkUnreachable;
    if (error == asio::error::host_unreachable || error == asio::error::host_not_found ||
        error == asio::error::host_not_found_try_again || error == asio::error::no_data)
        return OutboundFailure::HostUnreachable;
    if (error == asio::error::access_denied || error == asio::error::no_permission)
        return OutboundFailure::NotAllowed;
    return OutboundFailure::General;
}

std::string TcpDial::text() const {
    return timedOut ? "connect timed out" : error.message();
}

asio::awaitable<Resolved> resolve(tcp::resolver& resolver, const Address& destination,
                                  DomainStrategy strategy) {
    Resolved r;
    if (destination.kind != Address::Kind::Domain) {
        r.addresses.push_back(toIP(destination));
        co_return r;
    }
    if (!plausibleDomain(destination.domain)) {
        r.error = asio::error::host_not_found;
        co_return r;
    }
    std::error_code ec;
    auto results =
        co_await resolver.async_resolve(destination.domain, "", redirect_error(use_awaitable, ec));
    if (ec) {
        r.error = ec;
        co_return r;
    }
    for (const auto& entry : results) {
        auto ip = entry.endpoint().address();
        if (wanted(ip, strategy)) r.addresses.push_back(ip);
    }
    if (r.addresses.empty()) r.error = asio::error::host_not_found;
    co_return r;
}

asio::awaitable<TcpDial> dialTcp(const Address& destination, const Outbound& outbound,
                                 std::chrono::milliseconds timeout) {
    auto state = std::make_shared<DialState>(co_await asio::this_coro::executor);
    state->deadline.expires_after(timeout);
    state->deadline.async_wait([weak = std::weak_ptr<DialState>(state)](std::error_code ec) {
        auto s = weak.lock();
        if (ec || !s) return;
        s->timedOut = true;
        s->resolver.cancel();
        std::error_code ignored;
        s->socket.close(ignored);
    });

    TcpDial dial;
    Resolved resolved =
        co_await resolve(state->resolver, destination, outbound.freedom.domainStrategy);
    dial.error = resolved.error;
    for (const auto& ip : resolved.addresses) {
        if (state->timedOut) break;
        std::error_code ec;
        tcp::endpoint endpoint(ip, destination.port);
        state->socket.open(endpoint.protocol(), ec);
        if (!ec && outbound.mark) ec = setMark(state->socket.native_handle(), *outbound.mark);
        if (!ec) {
            co_await state->socket.async_connect(endpoint, redirect_error(use_awaitable, ec));
        }
        if (!ec) {
            state->socket.set_option(tcp::no_delay(true), ec);
            ec = {};
            dial.error = {};
            state->deadline.cancel();
            dial.socket.emplace(std::move(state->socket));
            co_return dial;
        }
        dial.error = ec;
        std::error_code ignored;
        state->socket.close(ignored);
    }
    dial.timedOut = state->timedOut;
    if (!dial.error) dial.error = asio::error::timed_out;
    state->deadline.cancel();
    co_return dial;
}

std::error_code openUdp(asio::ip::udp::socket& socket, bool v6, const Outbound& outbound) {
    std::error_code ec;
    socket.open(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
    if (ec) return ec;
    if (outbound.mark) ec = setMark(socket.native_handle(), *outbound.mark);
    if (!ec) socket.non_blocking(true, ec);
    if (ec) {
        std::error_code ignored;
        socket.close(ignored);
    }
    return ec;
}

}  // namespace tarvik::proxy

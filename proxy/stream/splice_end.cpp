#include "proxy/stream/splice_end.h"

#include <asio.hpp>

namespace tarvik::proxy {

using asio::redirect_error;
using asio::use_awaitable;

asio::awaitable<void> SpliceEnd::wait(asio::socket_base::wait_type what, std::error_code& ec) {
    if (tcp_) return tcp_->async_wait(what, redirect_error(use_awaitable, ec));
    return local_->async_wait(what, redirect_error(use_awaitable, ec));
}

bool SpliceEnd::nonBlocking() {
    std::error_code ec;
    if (tcp_) tcp_->native_non_blocking(true, ec);
    if (local_) local_->native_non_blocking(true, ec);
    return !ec;
}

}  // namespace tarvik::proxy

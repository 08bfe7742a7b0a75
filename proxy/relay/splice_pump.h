// Moves one direction of a connection from one socket to another with splice(2) through a
// pipe, so that the bytes never enter user space. Both sockets must be in non-blocking mode.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <functional>

#include "proxy/stream/splice_end.h"

namespace tarvik::proxy {

// A non-blocking pipe for splice(2), opened on demand.
class SplicePipe {
  public:
    SplicePipe() = default;
    SplicePipe(const SplicePipe&) = delete;
    SplicePipe& operator=(const SplicePipe&) = delete;
    ~SplicePipe();
    // `size`: what to ask the kernel for; it may give less, which is fine.
    bool open(std::size_t size);
    int reader() const { return r_; }
    int writer() const { return w_; }

  private:
    int r_ = -1;
    int w_ = -1;
};

// Writes the first n bytes of the pipe to `to`; false on an error.
asio::awaitable<bool> drainPipe(SplicePipe& pipe, SpliceEnd to, std::size_t n,
                                const std::function<void(std::size_t)>& moved);

enum class PumpEnd {
    Finished,  // the sender's FIN: nothing more will come
    Failed,    // an error on either socket
};

// Relays until `from` ends or an error; `moved` hears of every chunk written to `to`. The pipe
// is made on the first byte, so a connection that stays idle holds none.
asio::awaitable<PumpEnd> splicePump(SpliceEnd from, SpliceEnd to,
                                    std::function<void(std::size_t)> moved);

}  // namespace tarvik::proxy

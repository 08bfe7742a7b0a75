// The user-space TCP stack behind a small facade: no lwIP type or header leaks out of
// tcp_stack.cpp (lwIP's option names clash with the socket headers). TCP for any destination is
// terminated here; everything else about packets is the bridge's business.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/error.h"
#include "tunbridge/limits.h"
#include "tunbridge/packet.h"

namespace tarvik::tunbridge {

// What a connection reports. Handlers only record: they must not call back into the stack.
class TcpConnHandler {
  public:
    virtual void tcpReadable() = 0;          // data or the app's FIN was queued
    virtual void tcpSent(size_t bytes) = 0;  // the app acknowledged bytes we wrote
    virtual void tcpGone(bool reset) = 0;    // the stack dropped the connection (reset, or closed)

  protected:
    ~TcpConnHandler() = default;
};

struct TcpConnState;  // lwIP's side, inside tcp_stack.cpp

// One accepted connection. Owned by its session; destroying it resets the connection if it is
// still open in the stack.
class TcpConn {
  public:
    ~TcpConn();
    TcpConn(const TcpConn&) = delete;
    TcpConn& operator=(const TcpConn&) = delete;

    void setHandler(TcpConnHandler* h);

    // App → proxy. Bytes stay queued (and unacknowledged to the app's window) until consumed.
    int gather(iovec* iov, int max) const;
    size_t queued() const;
    bool finReceived() const;
    void consume(size_t n);  // frees n queued bytes and opens the window by as much

    // Proxy → app, without copying: the memory must stay put until tcpSent covers it.
    size_t sendSpace() const;
    bool write(const uint8_t* data, size_t len);  // false: queue full, wait for tcpSent
    void flush();
    void shutdownWrite();  // FIN to the app after what was written
    // The stack no longer needs us: both sides finished. Queued input stays readable.
    void close();
    void abort();  // RST to the app
    bool attached() const;

  private:
    friend class TcpStack;
    explicit TcpConn(std::unique_ptr<TcpConnState> s);
    std::unique_ptr<TcpConnState> s_;
};

class TcpStackEvents {
  public:
    // One packet for the device, as up to a few slices.
    virtual void stackOutput(std::span<const iovec> packet) = 0;
    // A connection from the app at src to dst completed its handshake. Take conn (move from it)
    // and return true; return false to reset it.
    virtual bool stackAccept(std::unique_ptr<TcpConn>& conn, const Endpoint& src,
                             const Endpoint& dst) = 0;

  protected:
    ~TcpStackEvents() = default;
};

struct TcpStackCounters {
    uint64_t listeners = 0;  // ports with a listener, created on the first SYN to each
};

// lwIP keeps global state, so there is at most one stack per process at a time.
class TcpStack {
  public:
    // sendMss > 0 lets the stack send segments of that size although the device MTU is smaller
    // (the device segments them: TUN offloads).
    // queueBudget: what all connections together may hold of received segments (see admit()).
    static Result<std::unique_ptr<TcpStack>> create(TcpStackEvents& events, int mtu,
                                                    int sendMss = 0,
                                                    size_t queueBudget = kTcpQueueBudgetBytes);
    ~TcpStack();
    TcpStack(const TcpStack&) = delete;
    TcpStack& operator=(const TcpStack&) = delete;

    // A buffer to read the next packet from the device into (reused until consumed).
    std::span<uint8_t> inputBuffer();
    // Hands over the TCP packet of len bytes in inputBuffer(), classified as p.
    void inputTcp(const Packet& p, size_t len);
    // The same for a packet elsewhere (copied; for packets larger than inputBuffer()).
    void inputTcpCopy(const Packet& p, std::span<const uint8_t> data);

    void checkTimers();
    int nextTimerMs() const;  // -1: no timer pending
    const TcpStackCounters& counters() const;
    // For the process, as there is one stack at most: heap held by the stack (connections,
    // queued and unsent segments), and segments dropped for going past their connection's share.
    static size_t memoryBytes();
    static uint64_t segmentsOverShare();

    struct Impl;
    static std::unique_ptr<TcpConn> makeConn(std::unique_ptr<TcpConnState> s);

  private:
    explicit TcpStack(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvik::tunbridge

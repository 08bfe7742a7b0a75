// The outer TLS connection as the Vision reader drives it: records decrypted one at a time,
// the still-encrypted rest handed over at the switch to raw.
#pragma once

#include <cstddef>
#include <span>

#include "common/error.h"
#include "proxy/tls/client.h"

namespace tarvik::vision {

class OuterTls {
  public:
    virtual ~OuterTls() = default;
    virtual void feed(std::span<const uint8_t> bytes) = 0;
    // At most one record per call.
    virtual Result<tls::ReadResult> read() = 0;
    virtual Bytes takeUndecrypted() = 0;
    // Whether one whole record is the peer's close_notify under the read key as it stands.
    // Asked at most once, at the end of the stream; the connection may be unusable after.
    virtual bool isCloseNotify(std::span<const uint8_t> record) = 0;
};

class ClientConnectionOuter final : public OuterTls {
  public:
    explicit ClientConnectionOuter(tls::ClientConnection& conn) : conn_(conn) {}
    void feed(std::span<const uint8_t> bytes) override { conn_.feed(bytes); }
    Result<tls::ReadResult> read() override { return conn_.read(); }
    Bytes takeUndecrypted() override { return conn_.takeUndecrypted(); }
    bool isCloseNotify(std::span<const uint8_t> record) override;

  private:
    tls::ClientConnection& conn_;
};

}  // namespace tarvik::vision

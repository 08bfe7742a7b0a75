#include "proxy/vision/outer_tls.h"

namespace tarvik::vision {

bool ClientConnectionOuter::isCloseNotify(std::span<const uint8_t> record) {
    // The read key and sequence number are still where the direct frame left them, so the
    // server's trailing alert decrypts as the next record; anything else fails to.
    conn_.feed(record);
    auto r = conn_.read();
    return r.ok() && r->kind == tls::ReadResult::Kind::Eof;
}

}  // namespace tarvik::vision

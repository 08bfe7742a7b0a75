#include "proxy/xudp/frame.h"

#include <string>
#include <utility>

namespace tarvik::xudp {

namespace {

constexpr std::size_t kMinMeta = 4;

// meta_len and the fixed part of meta: session 0, status, option.
std::size_t beginFrame(Bytes& out, FrameStatus status, uint8_t option) {
    ByteWriter w(out);
    const std::size_t at = w.begin(2);
    w.u16(0);
    w.u8(static_cast<uint8_t>(status));
    w.u8(option);
    return at;
}

}  // namespace

Status ClientEncoder::appendPacket(Bytes& out, std::span<const uint8_t> payload,
                                   const Destination* to) {
    if (payload.size() > kMaxPayload)
        return makeError("xudp: datagram of " + std::to_string(payload.size()) + " bytes exceeds " +
                         std::to_string(kMaxPayload));
    if (!opened_ && !to) return makeError("xudp: the first datagram needs a destination");
    const std::size_t start = out.size();
    const std::size_t meta =
        beginFrame(out, opened_ ? FrameStatus::Keep : FrameStatus::New, kOptionData);
    if (to) {
        out.push_back(kNetworkUdp);
        if (auto err = appendAddress(out, *to)) {
            out.resize(start);
            return err;
        }
        if (!opened_ && id_) out.insert(out.end(), id_->begin(), id_->end());
    }
    ByteWriter w(out);
    w.finish(meta, 2);
    w.u16(static_cast<uint16_t>(payload.size()));
    w.bytes(payload);
    opened_ = true;
    return std::nullopt;
}

void ClientEncoder::appendKeepAlive(Bytes& out) const {
    ByteWriter(out).finish(beginFrame(out, FrameStatus::KeepAlive, 0), 2);
}

void ClientEncoder::appendEnd(Bytes& out, bool error) const {
    ByteWriter(out).finish(beginFrame(out, FrameStatus::End, error ? kOptionError : 0), 2);
}

Result<std::optional<Frame>> Decoder::next() {
    // Compact once the consumed front dominates, so the buffer stays bounded.
    if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ = 0;
    }
    const std::span<const uint8_t> in = std::span<const uint8_t>(buf_).subspan(pos_);
    if (in.size() < 2) return std::optional<Frame>{};
    const std::size_t metaLen = loadBe16(in.data());
    if (metaLen < kMinMeta || metaLen > kMaxMeta)
        return makeError("xudp: frame metadata of " + std::to_string(metaLen) +
                         " bytes (must be 4 to 512)");
    if (in.size() < 2 + metaLen) return std::optional<Frame>{};

    ByteReader meta(in.subspan(2, metaLen));
    Frame f;
    f.session = meta.u16();
    const uint8_t status = meta.u8();
    f.option = meta.u8();
    if (status < 1 || status > 4)
        return makeError("xudp: unknown frame status " + std::to_string(status));
    f.status = static_cast<FrameStatus>(status);
    if (f.status == FrameStatus::New || f.status == FrameStatus::Keep) {
        if (!meta.empty()) f.network = meta.u8();
        // Only UDP frames carry an address after a Keep; New always names its target.
        if (f.network == kNetworkUdp || (f.status == FrameStatus::New && f.network != 0)) {
            auto addr = readAddress(meta);
            if (!addr) return addr.error();
            f.address = std::move(addr.value());
        }
        if (f.status == FrameStatus::New && meta.remaining() >= 8) {
            GlobalId id{};
            auto b = meta.bytes(8);
            std::copy(b.begin(), b.end(), id.begin());
            f.globalId = id;
        }
    }
    // Whatever else meta holds is skipped: its length is authoritative.
    std::size_t used = 2 + metaLen;
    if (f.option & kOptionData) {
        if (in.size() < used + 2) return std::optional<Frame>{};
        const std::size_t dataLen = loadBe16(in.data() + used);
        if (dataLen > kMaxData)
            return makeError("xudp: frame data of " + std::to_string(dataLen) + " bytes exceeds " +
                             std::to_string(kMaxData));
        if (in.size() < used + 2 + dataLen) return std::optional<Frame>{};
        f.data.assign(in.begin() + static_cast<std::ptrdiff_t>(used + 2),
                      in.begin() + static_cast<std::ptrdiff_t>(used + 2 + dataLen));
        used += 2 + dataLen;
    }
    pos_ += used;
    return std::optional<Frame>{std::move(f)};
}

Packet toClientPacket(Frame f) {
    Packet p;
    switch (f.status) {
        case FrameStatus::Keep:
            // A Keep without the data option still becomes a Data packet, with an empty payload.
            p.kind = Packet::Kind::Data;
            p.source = std::move(f.address);
            p.payload = std::move(f.data);
            break;
        case FrameStatus::KeepAlive:
            p.kind = Packet::Kind::KeepAlive;
            break;
        case FrameStatus::New:
        case FrameStatus::End:
            // A New from the server is not something a client can take up: the flow is over.
            p.kind = Packet::Kind::End;
            p.error = (f.option & kOptionError) != 0;
            break;
    }
    return p;
}

}  // namespace tarvik::xudp

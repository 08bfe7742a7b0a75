#include "proxy/vision/downlink_reader.h"

#include <utility>

namespace tarvik::vision {

namespace {

// Payload taken per read() call before giving the caller a turn.
constexpr std::size_t kReadBatch = 64 * 1024;

}  // namespace

DownlinkReader::DownlinkReader(const Uuid& uuid, TrafficState& state, OuterTls& outer,
                               bool withResponseHeader)
    : parser_(uuid), state_(state), outer_(outer), needResponse_(withResponseHeader) {}

void DownlinkReader::feed(std::span<const uint8_t> bytes) {
    if (raw_)
        tail_.push(bytes, pending_);
    else
        outer_.feed(bytes);
}

void DownlinkReader::flushTail() {
    auto held = tail_.releaseCandidate();
    pending_.insert(pending_.end(), held.begin(), held.end());
}

void DownlinkReader::switchToRaw(std::span<const uint8_t> leftover) {
    raw_ = true;
    // Plaintext after the direct frame in its record (a conforming server sends none) goes
    // first; the raw stream proper starts at a record boundary of the destination's TLS.
    pending_.insert(pending_.end(), leftover.begin(), leftover.end());
    tail_.push(outer_.takeUndecrypted(), pending_);
}

Status DownlinkReader::onRecord(std::span<const uint8_t> data, Bytes& out) {
    Bytes header;
    if (needResponse_) {
        response_.insert(response_.end(), data.begin(), data.end());
        auto len = vless::parseResponse(response_);
        if (!len) return wrap("vision downlink", len.error());
        if (!len.value()) return std::nullopt;
        needResponse_ = false;
        header = std::move(response_);
        data = std::span<const uint8_t>(header).subspan(**len);
    }
    const std::size_t mark = out.size();
    auto step = parser_.parse(data, out);
    if (!step) return step.error();
    if (out.size() > mark)
        inspect(state_, std::span<const uint8_t>(out).subspan(mark), Direction::Downlink);
    // The server sent nothing through the outer TLS after the direct frame: the rest of this
    // record and everything behind it is the destination's stream.
    if (step->directDone) switchToRaw(data.subspan(step->consumed));
    return std::nullopt;
}

Result<DownlinkReader::Event> DownlinkReader::read(Bytes& out) {
    const std::size_t before = out.size();
    while (!raw_ && !outerClosed_ && out.size() - before < kReadBatch) {
        auto r = outer_.read();
        if (!r) return wrap("vision downlink", r.error());
        if (r->kind == tls::ReadResult::Kind::NeedMore) break;
        if (r->kind == tls::ReadResult::Kind::Eof) {
            outerClosed_ = true;
            break;
        }
        if (auto err = onRecord(r->data, out)) return *err;
    }
    if (raw_ && eof_ && !tailDone_) {
        tailDone_ = true;
        if (tail_.holdingCandidate()) {
            if (outer_.isCloseNotify(tail_.candidate())) {
                tail_.dropCandidate();
                droppedOuterClose_ = true;
            } else {
                flushTail();
            }
        }
        auto rest = tail_.finish();
        pending_.insert(pending_.end(), rest.begin(), rest.end());
    }
    if (!pending_.empty()) {
        out.insert(out.end(), pending_.begin(), pending_.end());
        pending_.clear();
    }
    if (out.size() > before) return Event::Data;
    if (outerClosed_ || (raw_ && tailDone_)) return Event::Eof;
    if (eof_ && !raw_) {
        if (!outer_.takeUndecrypted().empty())
            return makeError("vision downlink: stream ended inside an outer TLS record");
        if (needResponse_)
            return makeError("vision downlink: stream ended before the response header");
        return Event::Eof;
    }
    return Event::NeedMore;
}

}  // namespace tarvik::vision

/*
 * Walks a byte stream record by record, however the chunks are cut, and keeps the position in
 * members between calls. Bytes leave in order; only an unfinished header or an alert-shaped record
 * stays behind. More input or releaseCandidate lets a whole candidate go, dropCandidate discards
 * it, and finish flushes what remains.
 */
#include "proxy/vision/raw_tail.h"

#include <algorithm>

namespace tarvik::vision {

namespace {

void append(std::vector<uint8_t>& out, std::span<const uint8_t> b) {
    out.insert(out.end(), b.begin(), b.end());
}

}  // namespace

void RawTail::push(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
    if (closed_) return;
    while (!in.empty()) {
        if (blind_) {
            append(out, in);
            return;
        }
        if (!held_.empty()) {
            // held_ starts as the 5 header bytes, so 19 more complete the 24-byte candidate.
            if (held_.size() < kAlertRecordSize) {
                const std::size_t take = std::min(kAlertRecordSize - held_.size(), in.size());
                append(held_, in.first(take));
                in = in.subspan(take);
                continue;
            }
            // More bytes after it: not the trailing alert.
            append(out, held_);
            // Nothing was taken from the input, so the next pass reads it as a new header.
            held_.clear();
            continue;
        }
        if (bodyLeft_ > 0) {
            const std::size_t take = std::min(bodyLeft_, in.size());
            append(out, in.first(take));
            bodyLeft_ -= take;
            in = in.subspan(take);
            continue;
        }
        // header_ is below 5 bytes here, so the subtraction cannot wrap.
        const std::size_t take = std::min(std::size_t{5} - header_.size(), in.size());
        append(header_, in.first(take));
        in = in.subspan(take);
        if (header_.size() < 5) continue;
        const auto len = tls::recordBodyLength(header_);
        if (!len) {
            blind_ = true;
            append(out, header_);
        } else if (tls::isEncryptedAlertHeader(header_)) {
            held_ = header_;
        } else {
            append(out, header_);
            bodyLeft_ = *len;
        }
        header_.clear();
    }
}

std::vector<uint8_t> RawTail::releaseCandidate() {
    if (!holdingCandidate()) return {};
    std::vector<uint8_t> out = std::move(held_);
    held_.clear();
    return out;
}

std::vector<uint8_t> RawTail::finish() {
    std::vector<uint8_t> out = std::move(held_);
    // At most one of the two buffers is non-empty, since a full header moves into held_ and is
    // cleared.
    append(out, header_);
    held_.clear();
    header_.clear();
    return out;
}

void RawTail::dropCandidate() {
    held_.clear();
    header_.clear();
    closed_ = true;
}

}  // namespace tarvik::vision

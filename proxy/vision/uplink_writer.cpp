#include "proxy/vision/uplink_writer.h"

#include "proxy/tls/record_header.h"

#include <utility>

namespace tarvik::vision {

std::vector<std::span<const uint8_t>> splitForFrames(std::span<const uint8_t> data) {
    std::vector<std::span<const uint8_t>> out;
    // Content below kMaxFrameBody leaves room for at least one byte of padding.
    constexpr std::size_t kLimit = kMaxFrameBody - 1;
    while (data.size() > kLimit) {
        // The last record start that keeps the piece within the limit, else the middle.
        std::size_t cut = 0;
        for (std::size_t i = kLimit - 2; i >= kUuidSize + kFrameHeaderSize && cut == 0; --i)
            if (tls::beginsAppDataRecord(&data[i])) cut = i;
        if (cut == 0) cut = std::min(data.size() / 2, kLimit);
        out.push_back(data.first(cut));
        data = data.subspan(cut);
    }
    if (!data.empty()) out.push_back(data);
    return out;
}

UplinkWriter::UplinkWriter(const Uuid& uuid, TrafficState& state, PaddingSeed seed, Rng rng)
    : uuid_(uuid), state_(state), seed_(seed), rng_(std::move(rng)) {}

void UplinkWriter::frame(Bytes& out, Command command, std::span<const uint8_t> chunk,
                         bool longPadding) {
    const uint16_t padding = paddingLength(chunk.size(), longPadding, seed_, rng_);
    appendFrame(out, uuidSent_ ? nullptr : &uuid_, command, chunk, padding);
    uuidSent_ = true;
}

UplinkWriter::Output UplinkWriter::write(std::span<const uint8_t> data) {
    Output out;
    if (mode_ != Mode::Padding) {
        out.tls.assign(data.begin(), data.end());
        return out;
    }
    if (data.empty()) {
        frame(out.tls, Command::Continue, {}, true);
        return out;
    }
    inspect(state_, data, Direction::Uplink);

    // A read that joined the client's last handshake records and its first application data
    // (after the server's hello): the handshake part in frames of its own, then the rest as
    // if it had come alone.
    if (state_.isTls12OrAbove) {
        if (const std::size_t at = appDataStart(data); at > 0) {
            for (auto chunk : splitForFrames(data.first(at)))
                frame(out.tls, Command::Continue, chunk, true);
            data = data.subspan(at);
        }
    }
    const auto chunks = splitForFrames(data);

    // The first write of whole application-data records ends padding: direct when the inner
    // TLS 1.3 suite allows it (raw after this write), else end.
    if (state_.isTls && isWholeAppDataRecords(data)) {
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            const bool last = i + 1 == chunks.size();
            const Command c = !last                 ? Command::Continue
                              : state_.enableDirect ? Command::Direct
                                                    : Command::End;
            frame(out.tls, c, chunks[i], true);
        }
        mode_ = state_.enableDirect ? Mode::Raw : Mode::Plain;
        out.switchToRaw = state_.enableDirect;
        return out;
    }
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // Not TLS after the first few buffers of the connection: end padding here and send
        // the rest of the write unframed.
        if (!state_.isTls12OrAbove && state_.filterLeft <= 1) {
            frame(out.tls, Command::End, chunks[i], state_.isTls);
            for (std::size_t j = i + 1; j < chunks.size(); ++j)
                out.tls.insert(out.tls.end(), chunks[j].begin(), chunks[j].end());
            mode_ = Mode::Plain;
            return out;
        }
        frame(out.tls, Command::Continue, chunks[i], state_.isTls);
    }
    return out;
}

}  // namespace tarvik::vision

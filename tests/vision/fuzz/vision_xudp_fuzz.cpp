// Fuzz target for what the client parses on the Vision/XUDP downlink. The first byte picks
// the mode, the second how the rest is cut into pieces:
//   0  the frame parser (our uuid is 16 × 0x11, so seeds can open with it);
//   1  the XUDP decoder, then the client's reading of each frame;
//   2  the reader's raw-tail tracker: without a check, bytes out must equal bytes in;
//   3  the downlink reader over an outer connection whose records are the pieces.
// Any broken invariant traps.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "proxy/vision/downlink_reader.h"
#include "proxy/vision/frame_parser.h"
#include "proxy/vision/raw_tail.h"
#include "proxy/xudp/frame.h"

using namespace tarvik;

namespace {

const vision::Uuid kUuid = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                            0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};

std::vector<std::span<const uint8_t>> pieces(std::span<const uint8_t> in, uint8_t step) {
    std::vector<std::span<const uint8_t>> out;
    const std::size_t n = static_cast<std::size_t>(step % 64) + 1;
    for (std::size_t i = 0; i < in.size(); i += n)
        out.push_back(in.subspan(i, std::min(n, in.size() - i)));
    return out;
}

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Records are the pieces as given; nothing authenticates as a close_notify.
class FakeOuter final : public vision::OuterTls {
  public:
    void feed(std::span<const uint8_t> b) override { queue_.emplace_back(b.begin(), b.end()); }
    Result<tls::ReadResult> read() override {
        if (next_ >= queue_.size()) return tls::ReadResult{};
        const auto& r = queue_[next_++];
        return tls::ReadResult{tls::ReadResult::Kind::Data, r};
    }
    Bytes takeUndecrypted() override {
        Bytes out;
        for (; next_ < queue_.size(); ++next_)
            out.insert(out.end(), queue_[next_].begin(), queue_[next_].end());
        return out;
    }
    bool isCloseNotify(std::span<const uint8_t>) override { return false; }

  private:
    std::vector<std::vector<uint8_t>> queue_;
    std::size_t next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::span<const uint8_t> in(data + 2, size - 2);
    const auto parts = pieces(in, data[1]);
    switch (data[0] % 4) {
        case 0: {
            vision::FrameParser p(kUuid);
            Bytes out;
            for (auto part : parts) {
                while (!part.empty()) {
                    auto step = p.parse(part, out);
                    if (!step) return 0;
                    check(step->consumed <= part.size());
                    check(step->consumed > 0 || step->directDone);
                    part = part.subspan(step->consumed);
                    if (step->directDone) return 0;
                }
            }
            check(out.size() <= in.size());
            break;
        }
        case 1: {
            xudp::Decoder d;
            for (auto part : parts) {
                d.feed(part);
                for (int i = 0; i < 100000; ++i) {
                    auto f = d.next();
                    if (!f) return 0;
                    if (!f.value()) break;
                    check(f.value()->data.size() <= xudp::kMaxData);
                    (void)xudp::toClientPacket(std::move(*f.value()));
                }
                check(d.buffered() <= 2 + xudp::kMaxMeta + 2 + xudp::kMaxData);
            }
            break;
        }
        case 2: {
            vision::RawTail tail;
            std::vector<uint8_t> out;
            for (auto part : parts) {
                tail.push(part, out);
                if (tail.holdingCandidate() && (data[1] & 0x80)) {
                    auto held = tail.releaseCandidate();
                    out.insert(out.end(), held.begin(), held.end());
                }
            }
            auto rest = tail.finish();
            out.insert(out.end(), rest.begin(), rest.end());
            check(std::equal(out.begin(), out.end(), in.begin(), in.end()));
            break;
        }
        default: {
            FakeOuter outer;
            vision::TrafficState state;
            vision::DownlinkReader reader(kUuid, state, outer);
            Bytes out;
            for (auto part : parts) {
                reader.feed(part);
                for (int i = 0; i < 100000; ++i) {
                    auto ev = reader.read(out);
                    if (!ev) return 0;
                    if (*ev != vision::DownlinkReader::Event::Data) break;
                }
            }
            reader.endOfStream();
            for (int i = 0; i < 100000; ++i) {
                auto ev = reader.read(out);
                if (!ev || *ev != vision::DownlinkReader::Event::Data) break;
            }
            check(out.size() <= in.size());
            break;
        }
    }
    return 0;
}

// Feeds arbitrary bytes to the reader of handed-over datagrams as one message, the way both ends
// of the pair read theirs. Traps on any broken invariant.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/datagram_handoff.h"

using namespace tarvik;

namespace {
void require(bool ok) {
    if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    auto m = parseDatagramMessage({data, size});
    if (m.status != DatagramParse::Ok) {
        require(m.payload.empty());
        return 0;
    }
    require(size >= kDatagramHeaderSize && size <= kDatagramMessageMax);
    require(m.payload.data() == data + kDatagramHeaderSize);
    require(m.payload.size() == size - kDatagramHeaderSize);
    // The header we would write for that endpoint is the one we read.
    std::vector<uint8_t> again(data, data + size);
    writeDatagramHeader(again.data(), m.far);
    require(std::equal(again.begin(), again.end(), data));
    return 0;
}

// Feeds arbitrary bytes to the HTTP request-head parser; whatever head we would forward must
// itself parse as a request for the same method.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proxy/inbound/http_parser.h"

using namespace tarvik::proxy::http;

namespace {
void require(bool ok) {
    if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto head = parseRequestHead(in, 4096, 32);
    require(head.consumed <= size);
    if (head.status != Parse::Done) return 0;
    require(head.headers.size() <= 32);
    auto target = proxyTarget(head);
    if (!target || target->tunnel) return 0;
    std::string forwarded = forwardedHead(head, *target);
    auto again = parseRequestHead(forwarded, 1 << 20, 64);
    require(again.status == Parse::Done);
    require(again.consumed == forwarded.size());
    require(again.method == head.method);
    return 0;
}

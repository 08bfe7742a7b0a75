/*
 * Hands out stable pointers to heap-held counters: a repeated name shares its existing counter,
 * and looking up an unknown name gives null.
 */
#include "proxy/stats.h"

namespace tarvik::proxy {

std::atomic<int64_t>* Stats::add(std::string name) {
    auto& slot = counters_[std::move(name)];
    if (!slot) slot = std::make_unique<Slot>();
    return &slot->value;
}

const std::atomic<int64_t>* Stats::counter(std::string_view name) const {
    auto it = counters_.find(name);
    return it == counters_.end() ? nullptr : &it->second->value;
}

}  // namespace tarvik::proxy

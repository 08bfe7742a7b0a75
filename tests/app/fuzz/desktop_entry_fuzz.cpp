// Feeds arbitrary bytes to the desktop entry reader and each Exec value it finds to the Exec
// reader: neither may crash, and what they give is never longer than what they were given.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/desktop_entry.h"

using namespace tarvik::app;

namespace {
void require(bool ok) {
    if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto program = execProgram(in);
    if (program) require(!program->empty() && program->size() <= size);
    auto entry = parseDesktopEntry(in, {"de_AT", "de"});
    if (!entry) return 0;
    require(size <= kMaxEntryBytes);
    require(entry->name.size() <= size && entry->exec.size() <= size && entry->icon.size() <= size);
    auto fromExec = execProgram(entry->exec);
    if (fromExec) require(fromExec->size() <= entry->exec.size());
    return 0;
}

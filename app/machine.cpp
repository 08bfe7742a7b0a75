/*
 * Gathers the host name, a device label and the system's name, falling back to a plainer answer
 * when a source fails: the bare host, "Linux" or an empty string.
 */
#include "app/machine.h"

#include <strings.h>
#include <unistd.h>

#include "api/locale.h"
#include "app/files.h"
#include "common/text.h"

namespace tarvik::app {

std::string hostName() {
    char buf[256] = {0};
    // One byte is held back because gethostname may leave a cut name unterminated; the zeroed last
    // byte then ends it.
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

std::string deviceName(const std::string& host, const std::string& productNamePath) {
    std::string name = host;
    if (auto product = readFile(productNamePath)) {
        std::string p = trimSpace(*product);
        if (!p.empty() && ::strcasecmp(p.c_str(), "System Product Name") != 0)
            name = p + " (" + host + ")";
    }
    // The cut falls on the end, so the host suffers first: a 50-byte product and a 20-byte host
    // make 73 bytes, and the last 13 go.
    if (name.size() > 60) name.resize(60);
    return name;
}

std::string osVersion(const std::string& osReleasePath) {
    auto text = readFile(osReleasePath);
    if (!text) return "Linux";
    constexpr std::string_view prefix = "PRETTY_NAME=";
    std::string_view rest = *text;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.substr(0, prefix.size()) != prefix) continue;
        line.remove_prefix(prefix.size());
        while (!line.empty() && line.front() == '"') line.remove_prefix(1);
        while (!line.empty() && line.back() == '"') line.remove_suffix(1);
        return std::string(line.substr(0, 40));
    }
    return "Linux";
}

}  // namespace tarvik::app

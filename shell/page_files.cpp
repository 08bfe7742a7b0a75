/*
 * Turns a request path into a relative file name by rejecting bad paths rather than normalizing
 * them, then picks a type from the suffix. It works on text alone and does not check that the file
 * exists.
 */
#include "shell/page_files.h"

#include <array>
#include <utility>

namespace tarvik::shell {
namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Result<std::string> pageFile(std::string_view path) {
    if (path.empty() || path.front() != '/')
        return makeError("page path must start with /: " + std::string(path));
    if (path == "/") return std::string("index.html");
    std::string_view rest = path.substr(1);
    for (char c : rest) {
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would otherwise be
        // negative and count as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\') {
            return makeError("bad character in page path: " + std::string(path));
        }
    }
    size_t start = 0;
    // The <= allows one more pass after a trailing slash: for "css/" start reaches 4, the size,
    // and the empty segment is rejected.
    while (start <= rest.size()) {
        size_t end = rest.find('/', start);
        if (end == std::string_view::npos) end = rest.size();
        std::string_view segment = rest.substr(start, end - start);
        if (segment.empty() || segment.front() == '.' || segment.front() == '_') {
            return makeError("no such page file: " + std::string(path));
        }
        start = end + 1;
    }
    return std::string(rest);
}

std::string_view mimeType(std::string_view file) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypes = {{
        {".html", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ttf", "font/ttf"},
        {".woff2", "font/woff2"},
        {".ico", "image/x-icon"},
        {".txt", "text/plain; charset=utf-8"},
    }};
    for (const auto& [suffix, type] : kTypes) {
        if (endsWith(file, suffix)) return type;
    }
    return "application/octet-stream";
}

bool insidePage(std::string_view uri) {
    return uri.substr(0, kOrigin.size()) == kOrigin;
}

}  // namespace tarvik::shell

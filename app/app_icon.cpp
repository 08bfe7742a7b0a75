/*
 * Turns the Icon value of a desktop entry into a data: URL. An absolute path stands for one file;
 * a bare name is tried in the hicolor theme of the data directories and then in their pixmaps
 * folders, and the first usable file wins. A candidate goes through a size-limited read and a
 * check of its content against the expected kind before it is encoded. A candidate that fails
 * gives an empty string, which the search takes as the sign to try the next.
 */
#include "app/app_icon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>

#include "common/unique_fd.h"

namespace tarvik::app {
namespace {

enum class ImageKind { Png, Svg };

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
// The theme's sizes in the order looked at: near the size shown first.
constexpr const char* kSizes[] = {"48x48",   "64x64", "32x32",   "96x96",   "128x128",
                                  "256x256", "24x24", "512x512", "scalable"};

bool endsWith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::optional<std::string> readSmallFile(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer; the fstat on the
    // same descriptor then turns away what is not a regular file.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<size_t>(st.st_size) > kMaxIconBytes)
        return std::nullopt;
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + off, bytes.size() - off);
        // An end of file before st_size bytes counts as a failure, so a file that shrinks
        // meanwhile is not shown in part.
        if (n <= 0) return std::nullopt;
        off += static_cast<size_t>(n);
    }
    return bytes;
}

// The file as a data: URL when it holds an image of its kind.
std::string imageUrl(const std::string& path, ImageKind kind) {
    auto bytes = readSmallFile(path);
    if (!bytes) return {};
    if (kind == ImageKind::Png) {
        if (bytes->compare(0, kPngSignature.size(), kPngSignature) != 0) return {};
        return "data:image/png;base64," + base64(*bytes);
    }
    // A NUL byte rules out plain single-byte text, and the "<svg" tag has to lie within the first
    // 4096 bytes, after any prolog or comments.
    if (bytes->find('\0') != std::string::npos ||
        bytes->substr(0, 4096).find("<svg") == std::string::npos)
        return {};
    return "data:image/svg+xml;base64," + base64(*bytes);
}

// A theme name is one path component.
bool plainName(std::string_view name) {
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 |
                     static_cast<uint8_t>(bytes[i + 1]) << 8 | static_cast<uint8_t>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    // One or two bytes are left over and padded to four characters: "M" (77) gives the indexes 19
    // and 16, so "TQ==", and "Ma" gives "TWE=".
    if (size_t rest = bytes.size() - i; rest > 0) {
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string iconDataUrl(std::string_view icon, const std::vector<std::string>& dataDirs) {
    if (icon.empty() || icon.size() > 4096) return {};
    if (icon.front() == '/') {
        if (endsWith(icon, ".png")) return imageUrl(std::string(icon), ImageKind::Png);
        if (endsWith(icon, ".svg")) return imageUrl(std::string(icon), ImageKind::Svg);
        return {};
    }
    std::string name(icon);
    // Older entries name the file with its extension.
    if (endsWith(name, ".png") || endsWith(name, ".svg")) name.resize(name.size() - 4);
    if (!plainName(name)) return {};
    // The order of the directories outranks the size: a scalable icon in the first directory wins
    // over a 48x48 one in the second.
    for (const auto& dir : dataDirs) {
        for (const char* size : kSizes) {
            std::string base = dir + "/icons/hicolor/" + size + "/apps/" + name;
            if (auto u = imageUrl(base + ".png", ImageKind::Png); !u.empty()) return u;
            if (auto u = imageUrl(base + ".svg", ImageKind::Svg); !u.empty()) return u;
        }
    }
    for (const auto& dir : dataDirs) {
        std::string base = dir + "/pixmaps/" + name;
        if (auto u = imageUrl(base + ".png", ImageKind::Png); !u.empty()) return u;
        if (auto u = imageUrl(base + ".svg", ImageKind::Svg); !u.empty()) return u;
    }
    return {};
}

}  // namespace tarvik::app

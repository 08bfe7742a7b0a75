// The icon of an installed application as an image the page can show: a data: URL of a PNG or
// SVG file found by the entry's Icon value, never anything else.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvik::app {

// Icon files larger than this are not shown.
inline constexpr size_t kMaxIconBytes = 64 * 1024;

// An absolute Icon names its file (.png or .svg); a name is looked for in the hicolor theme of
// each data directory (apps, sizes near 48 first, then scalable) and in its pixmaps folder.
// The file must hold what its name says (PNG's signature, an <svg> element). Empty when none
// is found.
std::string iconDataUrl(std::string_view icon, const std::vector<std::string>& dataDirs);

// Standard base64 with padding.
std::string base64(std::string_view bytes);

}  // namespace tarvik::app

// Where the web view keeps its storage and caches: under the program's own name in the user's
// data and cache directories, never WebKit's defaults.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvik::shell {

struct DataDirs {
    std::string data;   // $XDG_DATA_HOME/<program>/webview, else ~/.local/share/<program>/webview
    std::string cache;  // $XDG_CACHE_HOME/<program>/webview, else ~/.cache/<program>/webview
};

// Relative XDG values are ignored, as the base directory rules say. An error when neither an
// absolute XDG value nor HOME is there.
Result<DataDirs> dataDirs(std::string_view program,
                          const std::function<std::string(const char*)>& getenv);

}  // namespace tarvik::shell

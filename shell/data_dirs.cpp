/*
 * Builds both paths by one rule and only computes them; nothing is created on disk. With program
 * "demo", HOME=/home/u and XDG_CACHE_HOME=/var/c, data is /home/u/.local/share/demo/webview and
 * cache is /var/c/demo/webview.
 */
#include "shell/data_dirs.h"

namespace tarvik::shell {
namespace {

Result<std::string> base(const char* xdg, const char* fallback,
                         const std::function<std::string(const char*)>& getenv) {
    // The lookup function must give an empty string for an unset variable.
    std::string dir = getenv(xdg);
    if (!dir.empty() && dir.front() == '/') return dir;
    std::string home = getenv("HOME");
    if (home.empty() || home.front() != '/')
        return makeError(std::string("neither ") + xdg + " nor HOME is set");
    return home + fallback;
}

}  // namespace

Result<DataDirs> dataDirs(std::string_view program,
                          const std::function<std::string(const char*)>& getenv) {
    auto data = base("XDG_DATA_HOME", "/.local/share", getenv);
    if (!data) return wrap("data directory", data.error());
    auto cache = base("XDG_CACHE_HOME", "/.cache", getenv);
    if (!cache) return wrap("cache directory", cache.error());
    std::string tail = "/" + std::string(program) + "/webview";
    return DataDirs{*data + tail, *cache + tail};
}

}  // namespace tarvik::shell

/*
 * Works out the language and time zone texts from an environment lookup that the caller supplies,
 * with the system's own zone settings as the fallback.
 */
#include "api/locale.h"
#include "common/text.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace tarvik::api {

std::string processGetenv(std::string_view name) {
    // getenv needs a terminated string, which a string_view does not promise.
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
}

std::string language(const Getenv& env) {
    std::string lang = trimSpace(env("LANG"));
    if (size_t dot = lang.find('.'); dot != std::string::npos) lang.resize(dot);
    return lang;
}

std::string localTZ(const Getenv& env, const std::string& localtime) {
    if (std::string tz = env("TZ"); !tz.empty()) return tz;
    std::error_code ec;
    // A link to "/usr/share/zoneinfo/Europe/Berlin" gives "Europe/Berlin". A plain file in its
    // place sets ec and leads to the abbreviation below.
    auto target = std::filesystem::read_symlink(localtime, ec);
    if (!ec) {
        std::string t = target.string();
        constexpr std::string_view marker = "zoneinfo/";
        if (size_t at = t.find(marker); at != std::string::npos)
            return t.substr(at + marker.size());
    }
    time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    return local.tm_zone ? std::string(local.tm_zone) : std::string();
}

}  // namespace tarvik::api

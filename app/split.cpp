// Split tunnelling from the desktop program's side. tarvikd keeps each user's list of programs
// that bypass the tunnel and places their processes; the program shows the list, changes it
// through the split commands and offers the installed applications to choose from.
#include <algorithm>

#include "app/app.h"
#include "app/app_icon.h"
#include "common/log.h"

namespace tarvik::app {
namespace {

// What a helper that predates split tunnelling answers to its commands.
constexpr const char* kUnknownCommand = "unknown command";
constexpr const char* kOldHelper = "this version of tarvikd cannot split the tunnel; update it";
// The icons of one listing together; past it the remaining applications show without one.
constexpr size_t kMaxListingIconBytes = 4 << 20;
constexpr size_t kMaxDesktopId = 255;

// A desktop entry id as the XDG rules make them: one name ending in ".desktop".
bool validDesktopId(std::string_view id) {
    constexpr std::string_view kSuffix = ".desktop";
    if (id.size() <= kSuffix.size() || id.size() > kMaxDesktopId ||
        id.substr(id.size() - kSuffix.size()) != kSuffix)
        return false;
    return std::none_of(id.begin(), id.end(), [](char c) {
        return c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
}

Error splitError(std::string why) {
    return makeError("split tunnelling: " + std::move(why));
}

}  // namespace

bool isSplitCommand(helperproto::Command c) {
    using helperproto::Command;
    return c == Command::SplitList || c == Command::SplitAdd || c == Command::SplitRemove ||
           c == Command::SplitWhileBlocked;
}

void App::noteSplitReply(const helperproto::helperResp& r) {
    mutate([&](State& s) {
        if (r.ok) {
            s.SplitApps = r.splitApps;
            s.SplitWhileBlocked = r.splitWhileBlocked;
            s.SplitUnavailable = r.splitUnavailable;
        } else if (!r.splitUnavailable.empty()) {
            s.SplitUnavailable = r.splitUnavailable;
        } else if (r.error == kUnknownCommand) {
            s.SplitUnavailable = kOldHelper;
        }
        // Any other refusal leaves the list as tarvikd last showed it.
    });
}

void App::refreshSplit() {
    if (stopping_) return;
    {
        // Only a helper that is there already: showing a page never launches one (no password
        // prompt for a look at the list).
        std::lock_guard helper(helperMu_);
        if (!helperConn_ && !dialHelper()) return;
    }
    auto reply = helperCmd(helperproto::forCommand(helperproto::Command::SplitList));
    if (!reply) log::line("split tunnelling: " + reply.error().text);
}

Status App::SplitAdd(const std::string& path, const std::string& desktop) {
    // The page gives a path or a name from PATH; what tarvikd matches is the real file.
    if (!path.empty() && path.front() != '/' && path.find('/') != std::string::npos)
        return splitError("an absolute path or a program's name, not " + path.substr(0, 256));
    if (!desktop.empty() && !validDesktopId(desktop))
        return splitError("not a desktop entry id: " + desktop.substr(0, 64));
    auto program = resolveProgram(path, env("PATH"));
    if (!program) return program.error();
    helperproto::helperReq req = helperproto::forCommand(helperproto::Command::SplitAdd);
    req.path = *program;
    req.desktop = desktop;
    auto reply = helperCmd(req);
    if (!reply) return wrap("split tunnelling", reply.error());
    if (!reply->ok) return makeError(reply->error);
    return std::nullopt;
}

Status App::SplitRemove(const std::string& path) {
    // As the list holds it: the program may be gone from the disk by now.
    if (path.empty() || path.front() != '/' || path.size() > 4096)
        return splitError("not an absolute path: " + path.substr(0, 256));
    helperproto::helperReq req = helperproto::forCommand(helperproto::Command::SplitRemove);
    req.path = path;
    auto reply = helperCmd(req);
    if (!reply) return wrap("split tunnelling", reply.error());
    if (!reply->ok) return makeError(reply->error);
    return std::nullopt;
}

Status App::SetSplitWhileBlocked(bool on) {
    helperproto::helperReq req = helperproto::forCommand(helperproto::Command::SplitWhileBlocked);
    req.whileBlocked = on ? "on" : "off";
    auto reply = helperCmd(req);
    if (!reply) return wrap("split tunnelling", reply.error());
    if (!reply->ok) return makeError(reply->error);
    return std::nullopt;
}

std::vector<ListedApp> App::ListApplications() {
    refreshSplit();
    AppSources sources = appSources([this](std::string_view name) { return env(name); });
    std::vector<ListedApp> out;
    size_t iconBytes = 0;
    for (auto& a : installedApps(sources)) {
        std::string url;
        if (iconBytes < kMaxListingIconBytes) {
            url = iconDataUrl(a.icon, sources.dataDirs);
            iconBytes += url.size();
        }
        out.push_back({std::move(a), std::move(url)});
    }
    return out;
}

}  // namespace tarvik::app

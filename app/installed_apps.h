// The applications installed for the desktop user, from the desktop entries of the XDG data
// directories, each with the program file its processes run (what /proc/PID/exe shows).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/locale.h"
#include "common/error.h"

namespace tarvik::app {

// Bounds of one listing: entry files read in all, applications kept, folder depth under
// applications/.
inline constexpr size_t kMaxEntryFiles = 4000;
inline constexpr size_t kMaxInstalledApps = 1000;
inline constexpr int kMaxEntryDepth = 4;

struct InstalledApp {
    std::string id;       // "org.example.App.desktop"; a subfolder's name joins it with '-'
    std::string name;     // as the entry names it for the user's language
    std::string program;  // the real file: absolute, symbolic links resolved
    std::string icon;     // the entry's Icon as written (empty: none)
};

// One installed application as the page lists it: its icon as a data: URL (empty: none).
struct ListedApp {
    InstalledApp app;
    std::string iconUrl;
};

// Where applications are looked for and how their programs are found.
struct AppSources {
    std::vector<std::string> dataDirs;  // the user's first: their entries win over the system's
    std::string searchPath;             // PATH
    std::vector<std::string> languages;
};

// $XDG_DATA_HOME (or ~/.local/share), then $XDG_DATA_DIRS (or /usr/local/share:/usr/share);
// relative entries are ignored, as the XDG rules say.
AppSources appSources(const api::Getenv& env);

// The visible applications whose program exists, sorted by name. An entry that is hidden, not
// shown, not an application, unreadable or broken is left out; so is an id the user's own
// folder already had, whatever its entry says.
std::vector<InstalledApp> installedApps(const AppSources& sources);

// The program a user means: an absolute path or a name looked up in the search path (a
// relative path with a slash is taken from the working directory), resolved to the real
// executable file. "split tunnelling: no program at ..." when there is none.
Result<std::string> resolveProgram(std::string_view text, std::string_view searchPath);

}  // namespace tarvik::app

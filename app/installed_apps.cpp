/*
 * Builds the list of desktop applications and resolves program names to real executable files.
 * appSources turns the environment into folders, a search path and languages; installedApps walks
 * those folders in order, parses the entries found and passes each program word to resolveProgram.
 * The order of the folders matters, since the first one to hold an id decides it. Entries that
 * fail a check are skipped without an error, and the limits on files, depth and applications bound
 * the work.
 */
#include "app/installed_apps.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <set>

#include "app/desktop_entry.h"
#include "common/process.h"
#include "common/unique_fd.h"

namespace tarvik::app {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxPathText = PATH_MAX;

// Empty and relative parts are dropped: "/a::b:/c" adds "/a" and "/c".
void splitDirs(std::string_view list, std::vector<std::string>& out) {
    while (!list.empty()) {
        size_t colon = list.find(':');
        std::string_view dir = list.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') out.emplace_back(dir);
        list.remove_prefix(colon == std::string_view::npos ? list.size() : colon + 1);
    }
}

// The file's text when it is a regular file within the entry size; none otherwise.
std::optional<std::string> readEntryFile(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO with no writer. The checks then use the
    // open descriptor, so they concern the very file that is read.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<size_t>(st.st_size) > kMaxEntryBytes)
        return std::nullopt;
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::read(fd.get(), text.data() + off, text.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    // The file may have shrunk since fstat, or a read may have failed: the text is cut to what
    // arrived, with no zero bytes left at its end.
    text.resize(off);
    return text;
}

struct Found {
    std::string id;
    std::string path;
};

// The .desktop files under one applications/ folder with their ids, bounded in depth and count.
void collect(const fs::path& root, const fs::path& dir, int depth, size_t& budget,
             std::vector<Found>& out) {
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    // An error ends this folder quietly and keeps what was found so far. The budget is shared by
    // reference with subfolders and later data directories.
    for (; !ec && it != fs::directory_iterator() && budget > 0; it.increment(ec)) {
        const fs::path& p = it->path();
        std::error_code sec;
        if (it->is_directory(sec)) {
            // is_directory follows symbolic links, so the depth limit is also what ends a loop of
            // links.
            if (depth < kMaxEntryDepth) collect(root, p, depth + 1, budget, out);
            continue;
        }
        if (p.extension() != ".desktop") continue;
        --budget;
        // The id comes from the path below applications/: "kde/foo.desktop" becomes
        // "kde-foo.desktop".
        std::string id = p.lexically_relative(root).string();
        std::replace(id.begin(), id.end(), '/', '-');
        out.push_back({std::move(id), p.string()});
    }
}

std::string lowered(std::string_view s) {
    std::string out(s);
    // tolower is undefined for negative values other than EOF, which a plain char above 127 may
    // be; hence the cast.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

AppSources appSources(const api::Getenv& env) {
    AppSources s;
    std::string home = env("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is treated like an unset one and falls back to HOME; without an
    // absolute HOME there is no user folder at all.
    if (home.empty() || home.front() != '/') {
        std::string h = env("HOME");
        home = h.empty() || h.front() != '/' ? std::string() : h + "/.local/share";
    }
    if (!home.empty()) s.dataDirs.push_back(home);
    std::string dirs = env("XDG_DATA_DIRS");
    splitDirs(dirs.empty() ? "/usr/local/share:/usr/share" : dirs, s.dataDirs);
    s.searchPath = env("PATH");
    // The first non-empty variable wins, in the usual POSIX order of precedence.
    std::string locale = env("LC_ALL");
    if (locale.empty()) locale = env("LC_MESSAGES");
    if (locale.empty()) locale = env("LANG");
    s.languages = localeLanguages(locale);
    return s;
}

Result<std::string> resolveProgram(std::string_view text, std::string_view searchPath) {
    auto none = [&] {
        return makeError("split tunnelling: no program at " + std::string(text.substr(0, 256)));
    };
    // A NUL inside the text would end the C string early, and a different path from the one given
    // would be looked up.
    if (text.empty() || text.size() > kMaxPathText || text.find('\0') != std::string_view::npos)
        return none();
    std::string candidate(text);
    if (text.find('/') == std::string_view::npos) {
        auto found = findExecutable(text, searchPath);
        if (!found) return none();
        candidate = *found;
    }
    // With a null buffer realpath allocates the result with malloc, so it must be released with
    // free.
    std::unique_ptr<char, decltype(&::free)> real(::realpath(candidate.c_str(), nullptr), ::free);
    if (!real) return none();
    struct stat st {};
    // Directories can carry the execute bit too, so X_OK alone would let them through.
    if (::stat(real.get(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(real.get(), X_OK) != 0)
        return none();
    return std::string(real.get());
}

std::vector<InstalledApp> installedApps(const AppSources& sources) {
    std::set<std::string> seen;  // ids already decided by an earlier folder
    std::vector<InstalledApp> apps;
    size_t budget = kMaxEntryFiles;
    for (const auto& dataDir : sources.dataDirs) {
        fs::path root = fs::path(dataDir) / "applications";
        std::vector<Found> found;
        collect(root, root, 0, budget, found);
        // Directory order is unspecified. Sorting by id makes the order in which entries are
        // taken, and thus which ones fit under kMaxInstalledApps, depend on ids.
        std::sort(found.begin(), found.end(),
                  [](const Found& a, const Found& b) { return a.id < b.id; });
        for (const auto& f : found) {
            // The id is claimed before the entry is read, so a hidden or broken entry in the
            // user's folder still masks the system's one.
            if (!seen.insert(f.id).second) continue;
            auto text = readEntryFile(f.path);
            if (!text) continue;
            auto entry = parseDesktopEntry(*text, sources.languages);
            if (!entry || entry->type != EntryType::Application || entry->hidden ||
                entry->noDisplay || entry->name.empty())
                continue;
            std::string word;
            // TryExec takes precedence over Exec. If its program can't be resolved the entry is
            // dropped, with no second try through Exec.
            if (!entry->tryExec.empty()) {
                word = entry->tryExec;
            } else if (auto p = execProgram(entry->exec)) {
                word = *p;
            } else {
                continue;
            }
            // A relative path in an entry means nothing: only absolute ones and plain names.
            if (word.find('/') != std::string::npos && word.front() != '/') continue;
            auto program = resolveProgram(word, sources.searchPath);
            if (!program) continue;
            apps.push_back({f.id, entry->name, *program, entry->icon});
            if (apps.size() >= kMaxInstalledApps) break;
        }
        // The inner break leaves only this folder; the outer loop has to stop too. With the budget
        // used up, later folders would yield nothing.
        if (apps.size() >= kMaxInstalledApps || budget == 0) break;
    }
    // Being stable, the sort keeps names that differ only in ASCII case in folder order, then id
    // order.
    std::stable_sort(apps.begin(), apps.end(), [](const InstalledApp& a, const InstalledApp& b) {
        return lowered(a.name) < lowered(b.name);
    });
    return apps;
}

}  // namespace tarvik::app

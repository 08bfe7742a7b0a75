// One .desktop file, read once into the record the program list needs: the [Desktop Entry]
// group's type, name, program and icon. Everything else in the file is ignored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarvik::app {

// What an entry file may hold; longer files, lines or values are refused, not cut.
inline constexpr size_t kMaxEntryBytes = 64 * 1024;
inline constexpr size_t kMaxEntryLine = 4096;

enum class EntryType { Application, Link, Directory, Other };

struct DesktopEntry {
    EntryType type = EntryType::Other;  // "Type"; missing or unknown: Other
    std::string name;                   // "Name", in the user's language when it has a plain one
    std::string exec;                   // "Exec", string escapes resolved, quoting kept
    std::string tryExec;                // "TryExec"
    std::string icon;                   // "Icon": an absolute path or a theme icon name
    bool noDisplay = false;             // "NoDisplay"
    bool hidden = false;                // "Hidden": the entry counts as deleted
};

// The entry, or why the text is not one ("desktop entry: line 3: ...").
// `languages` are the locale's names in order of preference ("de_AT", "de").
Result<DesktopEntry> parseDesktopEntry(std::string_view text,
                                       const std::vector<std::string>& languages);

// The program of an Exec value: its first word with the quoting undone and field codes
// dropped ("\"/opt/My App/run\" %U" gives "/opt/My App/run").
Result<std::string> execProgram(std::string_view exec);

// The names a locale is looked up by, best first: "de_AT.UTF-8@euro" gives de_AT@euro, de_AT,
// de@euro, de. "C", "POSIX" and the empty locale give none.
std::vector<std::string> localeLanguages(std::string_view locale);

}  // namespace tarvik::app

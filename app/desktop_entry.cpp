#include "app/desktop_entry.h"

#include <optional>

namespace tarvik::app {
namespace {

constexpr std::string_view kMainGroup = "[Desktop Entry]";

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The string escapes of a value: \s \n \t \r \\; any other backslash stays as it is, for the
// Exec quoting to read.
std::string unescapeValue(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\' || i + 1 == v.size()) {
            out += v[i];
            continue;
        }
        switch (v[i + 1]) {
            case 's':
                out += ' ';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                out += '\\';
                out += v[i + 1];
                break;
        }
        ++i;
    }
    return out;
}

std::optional<bool> boolValue(std::string_view v) {
    if (v == "true") return true;
    if (v == "false") return false;
    return std::nullopt;
}

EntryType typeValue(std::string_view v) {
    if (v == "Application") return EntryType::Application;
    if (v == "Link") return EntryType::Link;
    if (v == "Directory") return EntryType::Directory;
    return EntryType::Other;
}

Error lineError(size_t line, std::string_view why) {
    return makeError("desktop entry: line " + std::to_string(line) + ": " + std::string(why));
}

}  // namespace

Result<DesktopEntry> parseDesktopEntry(std::string_view text,
                                       const std::vector<std::string>& languages) {
    if (text.size() > kMaxEntryBytes) return makeError("desktop entry: file too large");
    DesktopEntry e;
    bool inMain = false;
    bool seenMain = false;
    // The best translation of Name found so far, by its rank in `languages`.
    size_t nameRank = languages.size() + 1;
    size_t lineNo = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view raw = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        ++lineNo;
        if (raw.size() > kMaxEntryLine) return lineError(lineNo, "line too long");
        if (raw.find('\0') != std::string_view::npos) return lineError(lineNo, "NUL byte");
        std::string_view line = trimmed(raw);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            if (line.back() != ']') return lineError(lineNo, "broken group header");
            if (line == kMainGroup) {
                if (seenMain) return lineError(lineNo, "second [Desktop Entry] group");
                seenMain = inMain = true;
            } else {
                if (!seenMain) return lineError(lineNo, "the first group is not [Desktop Entry]");
                inMain = false;
            }
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) return lineError(lineNo, "neither a key nor a group");
        if (!seenMain) return lineError(lineNo, "a key before [Desktop Entry]");
        if (!inMain) continue;
        std::string_view key = trimmed(line.substr(0, eq));
        std::string value = unescapeValue(trimmed(line.substr(eq + 1)));

        std::string_view base = key;
        std::string_view locale;
        if (size_t open = key.find('['); open != std::string_view::npos) {
            if (key.back() != ']') return lineError(lineNo, "broken locale in key");
            base = key.substr(0, open);
            locale = key.substr(open + 1, key.size() - open - 2);
        }
        if (base == "Name") {
            if (locale.empty()) {
                if (nameRank > languages.size()) {
                    e.name = value;
                    nameRank = languages.size();
                }
                continue;
            }
            for (size_t r = 0; r < languages.size() && r < nameRank; ++r) {
                if (languages[r] == locale) {
                    e.name = value;
                    nameRank = r;
                    break;
                }
            }
            continue;
        }
        if (!locale.empty()) continue;  // translations of anything else are not shown
        if (base == "Type") {
            e.type = typeValue(value);
        } else if (base == "Exec") {
            e.exec = std::move(value);
        } else if (base == "TryExec") {
            e.tryExec = std::move(value);
        } else if (base == "Icon") {
            e.icon = std::move(value);
        } else if (base == "NoDisplay" || base == "Hidden") {
            auto b = boolValue(value);
            if (!b) return lineError(lineNo, std::string(base) + ": neither true nor false");
            (base == "Hidden" ? e.hidden : e.noDisplay) = *b;
        }
    }
    if (!seenMain) return makeError("desktop entry: no [Desktop Entry] group");
    return e;
}

Result<std::string> execProgram(std::string_view exec) {
    std::string word;
    size_t i = 0;
    while (i < exec.size() && (exec[i] == ' ' || exec[i] == '\t')) ++i;
    bool quoted = false;
    bool any = false;  // a quoted empty word is still a word
    for (; i < exec.size(); ++i) {
        char c = exec[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\') {
                if (i + 1 == exec.size()) return makeError("exec: a backslash at the end");
                char n = exec[++i];
                if (n != '"' && n != '`' && n != '$' && n != '\\')
                    return makeError("exec: \\" + std::string(1, n) + " inside quotes");
                word += n;
            } else {
                word += c;
            }
            continue;
        }
        if (c == ' ' || c == '\t') break;
        if (c == '"') {
            quoted = any = true;
        } else if (c == '%') {
            if (i + 1 == exec.size()) return makeError("exec: a % at the end");
            char n = exec[++i];
            if (n == '%') word += '%';  // other field codes stand for what is opened: dropped
        } else {
            word += c;
        }
    }
    if (quoted) return makeError("exec: an unclosed quote");
    if (word.empty()) return makeError(any ? "exec: an empty program" : "exec: no program");
    return word;
}

std::vector<std::string> localeLanguages(std::string_view locale) {
    std::string_view modifier;
    if (size_t at = locale.find('@'); at != std::string_view::npos) {
        modifier = locale.substr(at);
        locale = locale.substr(0, at);
    }
    locale = locale.substr(0, locale.find('.'));
    if (locale.empty() || locale == "C" || locale == "POSIX") return {};
    std::string_view lang = locale.substr(0, locale.find('_'));
    bool country = lang.size() != locale.size();
    std::vector<std::string> out;
    auto add = [&](std::string_view a, std::string_view b) {
        std::string s = std::string(a) + std::string(b);
        if (!s.empty() && s.front() != '@') out.push_back(std::move(s));
    };
    if (country && !modifier.empty()) add(locale, modifier);
    if (country) add(locale, "");
    if (!modifier.empty()) add(lang, modifier);
    add(lang, "");
    return out;
}

}  // namespace tarvik::app

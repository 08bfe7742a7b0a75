/*
 * Checks a user's split list, edits it in memory and moves it between memory and one JSON file per
 * user. Entries come in through addApp, which runs checkProgramPath and checkDesktopId;
 * decodeUserList feeds stored entries through it too, so a record on disk gets the same checks as
 * a request. recordName and uidOfRecordName tie a uid to its file name, and the load and save
 * functions work relative to a directory descriptor the caller keeps open. Saving is a separate
 * step: addApp and removeApp change only the UserList passed in.
 */
#include "helper/split/app_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>

#include <nlohmann/json.hpp>

#include "helper/fileio.h"
#include "helper/recovery.h"

namespace tarvik::helper::split {
namespace {

using nlohmann::json;

// Far more than kMaxApps entries of the longest paths take.
constexpr size_t kMaxRecordBytes = 512 * 1024;
constexpr std::string_view kRecordPrefix = "split-";
constexpr std::string_view kRecordSuffix = ".json";
constexpr std::string_view kDesktopSuffix = ".desktop";
// The kernel's largest pid_max.
constexpr long kMaxPid = 4194304;

Error pathError(std::string_view why) {
    return makeError("split tunnelling: path: " + std::string(why));
}

bool desktopIdChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

// What the list takes in a reply, as helperproto writes it (HTML-safe escapes at most 6 bytes
// for one).
size_t replyBytes(const UserList& l) {
    // An upper bound, not the exact size: "/usr/bin/app" with "app.desktop" counts 24 + 6 * (12 +
    // 11) = 162 bytes. With paths and ids of full length an entry counts 7698, so
    // kMaxListReplyBytes is reached after 17 of them, well before kMaxApps.
    size_t n = 0;
    for (const auto& a : l.apps) n += 24 + 6 * (a.path.size() + a.desktop.size());
    return n;
}

}  // namespace

Status checkProgramPath(std::string_view path) {
    if (path.empty()) return pathError("empty");
    if (path.size() > kMaxPathBytes)
        return pathError("longer than " + std::to_string(kMaxPathBytes) + " bytes");
    if (path.front() != '/') return pathError("not absolute");
    // Read as unsigned, so bytes from 0x80 up (UTF-8 names) are not taken for values below 0x20.
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f) return pathError("control character");
    if (path.size() == 1 || path.back() == '/') return pathError("not a program's path");
    // Walks the parts between slashes. In "/usr//bin" the second part starts at 5, where the next
    // slash is, so it is empty and the path is refused. addApp and removeApp compare paths as
    // plain text, which works only if a path has one spelling.
    for (size_t start = 1; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return pathError("not normalized");
        start = end + 1;
    }
    return std::nullopt;
}

Status checkDesktopId(std::string_view id) {
    if (id.empty()) return std::nullopt;
    auto fail = [](std::string_view why) {
        return makeError("split tunnelling: desktop: " + std::string(why));
    };
    if (id.size() > kMaxDesktopIdBytes)
        return fail("longer than " + std::to_string(kMaxDesktopIdBytes) + " bytes");
    // The name before the suffix must not be empty: ".desktop" alone is refused, "a.desktop"
    // passes. inAppScope relies on this ending when it cuts the suffix off.
    if (id.size() <= kDesktopSuffix.size() ||
        id.substr(id.size() - kDesktopSuffix.size()) != kDesktopSuffix)
        return fail("not a desktop entry's id");
    for (char c : id)
        if (!desktopIdChar(c)) return fail("not a desktop entry's id");
    return std::nullopt;
}

Result<pid_t> parsePid(std::string_view text) {
    long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars takes a minus sign and stops at the first character that does not fit, so "-5"
    // falls to v <= 0 and "12x" to the end check. The test on the first character refuses "0" and
    // "007"; empty() has to come before it.
    if (text.empty() || text[0] == '0' || ec != std::errc() || end != text.data() + text.size() ||
        v <= 0 || v > kMaxPid)
        return makeError("split tunnelling: pid: not a process id");
    return static_cast<pid_t>(v);
}

Result<bool> parseOnOff(std::string_view text) {
    if (text == "on") return true;
    if (text == "off") return false;
    return makeError("split tunnelling: while_blocked: not on or off");
}

Status addApp(UserList& l, SplitApp app) {
    if (auto err = checkProgramPath(app.path)) return err;
    if (auto err = checkDesktopId(app.desktop)) return err;
    // A known path keeps its place and takes the new id, even when that is empty and clears the
    // old one. Returning here lets a list of kMaxApps entries still be updated, and keeps paths
    // unique.
    for (auto& a : l.apps) {
        if (a.path != app.path) continue;
        a.desktop = std::move(app.desktop);
        return std::nullopt;
    }
    if (l.apps.size() >= kMaxApps)
        return makeError("split tunnelling: the list holds " + std::to_string(kMaxApps) +
                         " programs already");
    l.apps.push_back(std::move(app));
    // Measured with the new entry in place; taking it off again leaves a refused list as it was.
    if (replyBytes(l) > kMaxListReplyBytes) {
        l.apps.pop_back();
        return makeError("split tunnelling: the list is full");
    }
    return std::nullopt;
}

bool removeApp(UserList& l, std::string_view path) {
    for (auto it = l.apps.begin(); it != l.apps.end(); ++it) {
        if (it->path != path) continue;
        // erase invalidates the iterator, so the loop must end here; addApp keeps one entry per
        // path, so there is no second match to look for.
        l.apps.erase(it);
        return true;
    }
    return false;
}

std::string encodeUserList(const UserList& l) {
    json apps = json::array();
    for (const auto& a : l.apps) {
        json e = {{"path", a.path}};
        // Left out when empty; decodeUserList reads a missing member as no desktop id.
        if (!a.desktop.empty()) e["desktop"] = a.desktop;
        apps.push_back(std::move(e));
    }
    json doc = {{"user", l.uid}, {"while_blocked", l.whileBlocked}, {"apps", std::move(apps)}};
    return doc.dump(1) + "\n";
}

Result<UserList> decodeUserList(std::string_view text, uint32_t uid) {
    // The last argument turns exceptions off: bad text gives a discarded value, which the next
    // line tests.
    json doc = json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return makeError("split record: not JSON");
    UserList l;
    l.uid = uid;
    auto user = doc.find("user");
    // The record must name the uid it was loaded for, so a file copied to another user's name is
    // refused. Comparing in 64 bits matters: 4294968296 cut to 32 bits would pass for uid 1000.
    if (user == doc.end() || !user->is_number_unsigned() || user->get<uint64_t>() != uid)
        return makeError("split record: user");
    auto wb = doc.find("while_blocked");
    if (wb == doc.end() || !wb->is_boolean()) return makeError("split record: while_blocked");
    l.whileBlocked = wb->get<bool>();
    auto apps = doc.find("apps");
    if (apps == doc.end() || !apps->is_array() || apps->size() > kMaxApps)
        return makeError("split record: apps");
    for (const auto& e : *apps) {
        if (!e.is_object()) return makeError("split record: apps");
        auto path = e.find("path");
        if (path == e.end() || !path->is_string()) return makeError("split record: apps");
        SplitApp app{path->get<std::string>(), {}};
        if (auto d = e.find("desktop"); d != e.end()) {
            if (!d->is_string()) return makeError("split record: apps");
            app.desktop = d->get<std::string>();
        }
        // A returned error means refusal, and one bad entry fails the whole record. A path listed
        // twice is no error: the later desktop id wins.
        if (addApp(l, std::move(app))) return makeError("split record: apps");
    }
    return l;
}

std::string recordName(uint32_t uid) {
    return std::string(kRecordPrefix) + std::to_string(uid) + std::string(kRecordSuffix);
}

std::optional<uint32_t> uidOfRecordName(std::string_view name) {
    // Demands at least one character between prefix and suffix, and keeps the subtraction below
    // from wrapping. "split-1000.json" has 15, which leaves 15 - 6 - 5 = 4 for the digits.
    if (name.size() <= kRecordPrefix.size() + kRecordSuffix.size() ||
        name.substr(0, kRecordPrefix.size()) != kRecordPrefix ||
        name.substr(name.size() - kRecordSuffix.size()) != kRecordSuffix)
        return std::nullopt;
    std::string_view digits = name.substr(
        kRecordPrefix.size(), name.size() - kRecordPrefix.size() - kRecordSuffix.size());
    uint32_t uid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
    // Only the spelling recordName gives is accepted, so two files cannot stand for one uid:
    // "split-0.json" is uid 0, "split-007.json" is nothing. A number past 32 bits fails in ec.
    if (ec != std::errc() || end != digits.data() + digits.size() ||
        (digits.size() > 1 && digits[0] == '0') || recordName(uid) != name)
        return std::nullopt;
    return uid;
}

Result<UserList> loadUserList(int dirFd, uint32_t uid) {
    int openErr = 0;
    auto text = readOwnFileAt(dirFd, recordName(uid), kMaxRecordBytes, &openErr);
    if (!text) {
        // Only a missing file counts as an empty list. Other failures go to the caller, who could
        // otherwise save over a record that was merely unreadable.
        if (openErr == ENOENT) return UserList{.uid = uid, .whileBlocked = false, .apps = {}};
        return text.error();
    }
    return decodeUserList(*text, uid);
}

Status saveUserList(int dirFd, const UserList& l) {
    // A list without programs but with whileBlocked set is not empty and is still written. When
    // removing, a record already gone is success.
    if (l.empty()) {
        if (::unlinkat(dirFd, recordName(l.uid).c_str(), 0) != 0 && errno != ENOENT)
            return sysError("split record: remove", errno);
        return std::nullopt;
    }
    return replaceFileAt(dirFd, recordName(l.uid), encodeUserList(l));
}

std::vector<UserList> loadAllLists(int dirFd, std::vector<std::string>* skipped) {
    std::vector<UserList> out;
    // A directory stream of its own: readdir moves the offset of the descriptor it reads.
    int copy = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) {
        if (skipped) skipped->push_back(sysError("split records", errno).text);
        return out;
    }
    struct DirClose {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    // From here the stream owns the descriptor and closedir closes it; only when fdopendir fails
    // is it still ours to close.
    std::unique_ptr<DIR, DirClose> dir(::fdopendir(copy));
    if (!dir) {
        ::close(copy);
        return out;
    }
    while (const dirent* e = ::readdir(dir.get())) {
        auto uid = uidOfRecordName(e->d_name);
        if (!uid) continue;
        // Counts the lists kept so far, not files seen: empty and unreadable records take no
        // place. Which users fall past the limit depends on the directory's order.
        if (out.size() == kMaxUsers) {
            if (skipped)
                skipped->push_back("split records: more than " + std::to_string(kMaxUsers) +
                                   " users");
            break;
        }
        auto l = loadUserList(dirFd, *uid);
        if (!l) {
            if (skipped) skipped->push_back(std::string(e->d_name) + ": " + l.error().text);
            continue;
        }
        if (!l->empty()) out.push_back(std::move(*l));
    }
    return out;
}

}  // namespace tarvik::helper::split

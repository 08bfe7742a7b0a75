// A desktop user's split tunnelling list: the programs that bypass the tunnel, and whether they
// may use the network while the machine is blocked. Read at the door from the helper protocol,
// and kept by tarvikd in one root-owned record per user in its state directory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "helperproto/reply.h"

namespace tarvik::helper::split {

using helperproto::SplitApp;

inline constexpr size_t kMaxPathBytes = 1024;
inline constexpr size_t kMaxDesktopIdBytes = 255;
inline constexpr size_t kMaxApps = 100;
// What a reply may carry for one list; the desktop program reads a reply line of 256 KiB at most.
inline constexpr size_t kMaxListReplyBytes = 128 * 1024;
// Records read at start-up: far more desktop users than a machine has.
inline constexpr size_t kMaxUsers = 256;

struct UserList {
    uint32_t uid = 0;
    bool whileBlocked = false;
    std::vector<SplitApp> apps{};  // in the order added
    bool empty() const { return apps.empty() && !whileBlocked; }
};

// An absolute, normalized path ("/usr/bin/app": no "//", ".", ".." or trailing slash) of at most
// kMaxPathBytes without control characters. Errors read "split tunnelling: path: ...".
Status checkProgramPath(std::string_view path);

// A desktop entry's id: letters, digits, '_', '-' and '.', ending in ".desktop", at most
// kMaxDesktopIdBytes. Empty is none. Errors read "split tunnelling: desktop: ...".
Status checkDesktopId(std::string_view id);

// A process id in decimal, without sign or leading zeros. Errors read "split tunnelling: pid: ...".
Result<pid_t> parsePid(std::string_view text);

// "on" or "off". Errors read "split tunnelling: while_blocked: ...".
Result<bool> parseOnOff(std::string_view text);

// Adds the program, or gives an entry of the same path the new desktop id; refused past kMaxApps
// or kMaxListReplyBytes. The app is checked first.
Status addApp(UserList& l, SplitApp app);
// Whether an entry of that path was there.
bool removeApp(UserList& l, std::string_view path);

std::string encodeUserList(const UserList& l);
// Every entry is checked again as at the door. Errors name the member, never its value.
Result<UserList> decodeUserList(std::string_view doc, uint32_t uid);

// "split-<uid>.json"; the uid of such a name.
std::string recordName(uint32_t uid);
std::optional<uint32_t> uidOfRecordName(std::string_view name);

// One user's record in the checked directory dirFd; a missing one is an empty list.
Result<UserList> loadUserList(int dirFd, uint32_t uid);
// Replaced atomically, mode 0600; an empty list removes the record.
Status saveUserList(int dirFd, const UserList& l);
// Every user's record (at most kMaxUsers); one that cannot be read is skipped with its error in
// `skipped`.
std::vector<UserList> loadAllLists(int dirFd, std::vector<std::string>* skipped = nullptr);

}  // namespace tarvik::helper::split

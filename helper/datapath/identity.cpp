/*
 * Picks the uid and gid for the data-path process: those of a named account if the system has it,
 * else the first free number in a fixed range. With neither, the caller gets an error.
 */
#include "helper/datapath/identity.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cctype>
#include <memory>
#include <set>

namespace tarvik::helper::datapath {
namespace {

constexpr uid_t kFirstSpare = 61184;  // systemd's dynamic users, 61184–65519
constexpr uid_t kLastSpare = 65519;

struct DirClose {
    void operator()(DIR* d) const { ::closedir(d); }
};

// Owners of the running processes, as /proc shows them.
std::set<uid_t> processOwners() {
    std::set<uid_t> owners;
    std::unique_ptr<DIR, DirClose> dir(::opendir("/proc"));
    if (!dir) return owners;
    while (dirent* e = ::readdir(dir.get())) {
        if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        struct stat st {};
        // A process that has ended since readdir() fails the stat and is skipped.
        if (::fstatat(::dirfd(dir.get()), e->d_name, &st, 0) == 0) owners.insert(st.st_uid);
    }
    return owners;
}

}  // namespace

Result<ChosenIdentity> chooseIdentity() {
    std::string user(kDataPathUser);
    if (const passwd* pw = ::getpwnam(user.c_str())) {
        // An account with root's uid or gid is an error, not a reason to try the spare range.
        if (pw->pw_uid == 0 || pw->pw_gid == 0)
            return makeError("data path: user " + user + " is root");
        return ChosenIdentity{{pw->pw_uid, pw->pw_gid}, "user " + user};
    }
    auto owners = processOwners();
    for (uid_t uid = kFirstSpare; uid <= kLastSpare; ++uid) {
        // The number serves as uid and gid alike, so a group that has it rules it out too: if
        // 61184 is taken only by a group, 61185 is tried next.
        if (::getpwuid(uid) || ::getgrgid(static_cast<gid_t>(uid)) || owners.count(uid)) continue;
        return ChosenIdentity{{uid, static_cast<gid_t>(uid)},
                              "unused uid " + std::to_string(uid) + " (no user " + user + ")"};
    }
    return makeError("data path: no unused uid in " + std::to_string(kFirstSpare) + "-" +
                     std::to_string(kLastSpare));
}

}  // namespace tarvik::helper::datapath

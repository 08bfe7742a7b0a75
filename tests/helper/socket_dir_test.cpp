// The socket directory: who may own it, and that nothing in it is reached through a symlink.
// Runs as any user: the directories are the test's own, so "owner" is our own uid.
#include "helper/socket_dir.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "helper/recovery.h"

namespace tarvik::helper {
namespace {

namespace fs = std::filesystem;

// The struct stat is filled in by hand, so owners and file types can be judged here that an
// ordinary user could not create on disk.
TEST(SocketDir, WhoMayOwnItAndWhoMayWrite) {
    constexpr uid_t kUser = 1000;
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        bool pkexec;
        std::optional<std::string> want;  // nothing: accepted
    };
    // Root's directory passes in both modes, our own only outside pkexec. A write bit for group or
    // others refuses, even with the sticky bit set (01777) or for others alone (0702). The symlink
    // has mode 0777, yet the answer names the link, so the type is judged before the mode.
    const Case cases[] = {
        {"root 0755 under pkexec", S_IFDIR | 0755, 0, true, std::nullopt},
        {"root 0700 under pkexec", S_IFDIR | 0700, 0, true, std::nullopt},
        {"our own, as a service", S_IFDIR | 0755, kUser, false, std::nullopt},
        {"our own, under pkexec", S_IFDIR | 0755, kUser, true,
         "owned by uid 1000, not root (required under pkexec)"},
        {"someone else's", S_IFDIR | 0755, 1001, false, "owned by uid 1001, not root"},
        {"group-writable", S_IFDIR | 0775, 0, true, "writable by others (mode 0775)"},
        {"world-writable and sticky", S_IFDIR | 01777, 0, false, "writable by others (mode 1777)"},
        {"only others may write", S_IFDIR | 0702, kUser, false, "writable by others (mode 0702)"},
        {"a symlink", S_IFLNK | 0777, 0, true, "is a symbolic link"},
        {"a file", S_IFREG | 0644, 0, true, "not a directory"},
    };
    for (const auto& c : cases) {
        struct stat st {};
        st.st_mode = c.mode;
        st.st_uid = c.owner;
        Status got = judgeSocketDir(st, DirRule{.pkexec = c.pkexec, .self = kUser});
        // A Status that holds a value is a refusal, the reverse of a Result. Presence is asserted
        // first so that *c.want is read only when there is one.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
        if (got) {
            EXPECT_EQ(got->text, *c.want) << c.name;
        }
    }
}

class SocketDirFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "tarvik-sockdir-XXXXXX").string();
        // mkdtemp writes the real name over the X's in place, so tmpl may be copied to root_ only
        // after it.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        dir_ = root_ / "run";
        fs::create_directory(dir_);
        // Set outright because create_directory is subject to the umask: 002 would leave 0775,
        // which is group-writable and would be refused.
        fs::permissions(dir_, fs::perms(0755));
        standIn_ = root_ / "stand-in";
        std::ofstream(standIn_) << "not tarvikd's";
        fs::permissions(standIn_, fs::perms(0600));
    }
    void TearDown() override { fs::remove_all(root_); }

    Result<SocketDir> open(const fs::path& socket) {
        // The test made the directories, so naming our own uid as self lets them pass the owner
        // rule; with pkexec set, that would hold only when running as root.
        return openSocketDir(socket.string(), DirRule{.pkexec = false, .self = ::geteuid()});
    }
    // The stand-in outside the socket directory is as the test made it.
    void expectStandInUntouched() {
        std::ifstream in(standIn_);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not tarvikd's");
        EXPECT_EQ(fs::status(standIn_).permissions(), fs::perms(0600));
    }
    // Looks at the name itself, so a symlink is reported as one and not as its target's type.
    static fs::file_type typeOf(const fs::path& p) { return fs::symlink_status(p).type(); }

    fs::path root_, dir_, standIn_;
};

TEST_F(SocketDirFiles, AStaleSocketIsReplacedAndTheNewOneIsWorldWritable) {
    const fs::path sock = dir_ / "tarvikd.sock";
    {
        // The file that bind makes outlives its descriptor, so this block leaves behind what a
        // daemon that died would leave.
        UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // addr starts zeroed and the copy stops one byte short of the array, which keeps the path
        // null-terminated.
        sock.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    // Under this umask a bare bind would give the socket mode 0750, so the 0666 expected below
    // cannot come from the umask.
    mode_t umaskBefore = ::umask(027);
    auto place = open(sock);
    ASSERT_TRUE(place) << place.error().text;
    auto listener = listenInSocketDir(*place);
    ::umask(umaskBefore);
    ASSERT_TRUE(listener) << listener.error().text;
    struct stat st {};
    ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u);

    removeSocketFile(*place);
    // exists on the path alone would follow a link and call a dangling one missing; through
    // symlink_status only a name that is really gone passes.
    EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));
}

TEST_F(SocketDirFiles, NothingButASocketIsRemovedAndNoSymlinkIsFollowed) {
    struct Case {
        const char* name;
        void (*plant)(const fs::path& at, const fs::path& standIn);
    };
    const Case cases[] = {
        {"a regular file", [](const fs::path& at, const fs::path&) { std::ofstream(at) << "x"; }},
        {"a symlink to a file",
         [](const fs::path& at, const fs::path& standIn) { fs::create_symlink(standIn, at); }},
        {"a dangling symlink",
         [](const fs::path& at, const fs::path& standIn) {
             // The target does not exist, so anything that created a file through the link would
             // make it appear, which is checked after each case.
             fs::create_symlink(standIn.parent_path() / "absent", at);
         }},
        {"a directory", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path sock = dir_ / "tarvikd.sock";
        const std::string refusal =
            "socket " + sock.string() + ": something other than a socket is there";
        // Opened while the name is still free, so that listenInSocketDir and removeSocketFile can
        // later be tried on a directory that was accepted before the thing appeared.
        auto place = open(sock);
        ASSERT_TRUE(place) << place.error().text;
        // Found at the start already, or appearing later: either way it stays.
        c.plant(sock, standIn_);
        const fs::file_type planted = typeOf(sock);
        auto again = open(sock);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().text, refusal);
        auto listener = listenInSocketDir(*place);
        ASSERT_FALSE(listener);
        EXPECT_EQ(listener.error().text, refusal);
        // This call reports nothing, so the only proof that it spared the thing is that the name
        // still has the type it was planted with.
        removeSocketFile(*place);
        EXPECT_EQ(typeOf(sock), planted);
        EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "absent")));
        expectStandInUntouched();
        // Frees the name for the next case; a symlink is removed without touching its target.
        fs::remove_all(sock);
    }
}

TEST_F(SocketDirFiles, TheLockIsNeverASymlinkAndIsHeldOnce) {
    const fs::path sock = dir_ / "tarvikd.sock";
    auto place = open(sock);
    ASSERT_TRUE(place) << place.error().text;

    // The target is absent, so creating the lock file through the link would bring root_/created
    // into being.
    fs::create_symlink(root_ / "created", dir_ / "tarvikd.lock");
    auto refused = lockSocketDir(*place);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text,
              "lock: " + (dir_ / "tarvikd.lock").string() + ": is a symbolic link");
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "created")));
    fs::remove(dir_ / "tarvikd.lock");

    // held stays in scope during the second try, since an flock lasts only as long as its open
    // file description.
    auto held = lockSocketDir(*place);
    ASSERT_TRUE(held) << held.error().text;
    auto second = lockSocketDir(*place);  // a new open file description: flock conflicts
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text, "another tarvikd is running");
    EXPECT_EQ(fs::status(dir_ / "tarvikd.lock").permissions(), fs::perms(0600));
}

TEST_F(SocketDirFiles, UnfitDirectoriesAreRefusedAndLeftAsTheyWere) {
    fs::create_directory(root_ / "open");
    fs::permissions(root_ / "open", fs::perms(0777));
    // The link leads to dir_, which is fit in itself, so the refusal can only be due to the link.
    fs::create_directory_symlink(dir_, root_ / "link");
    struct Case {
        fs::path socket;
        std::string want;
    };
    // dir_ / "" ends in a slash and so names no file. tarvikd.state is refused because the
    // recovery record is kept under that name in the same directory.
    const Case cases[] = {
        {root_ / "open/tarvikd.sock",
         "socket directory " + (root_ / "open").string() + ": writable by others (mode 0777)"},
        {root_ / "link/tarvikd.sock",
         "socket directory " + (root_ / "link").string() + ": is a symbolic link"},
        {standIn_ / "tarvikd.sock", "socket directory " + standIn_.string() + ": not a directory"},
        {dir_ / "", "socket " + dir_.string() + "/: no file name"},
        {dir_ / "tarvikd.state", "socket " + (dir_ / "tarvikd.state").string() +
                                     ": the name of one of tarvikd's own files"},
    };
    for (const auto& c : cases) {
        auto place = open(c.socket);
        ASSERT_FALSE(place) << c.socket;
        EXPECT_EQ(place.error().text, c.want);
    }
    // A refusal must leave nothing behind, neither in the unfit directory nor in the one the link
    // leads to.
    EXPECT_TRUE(fs::is_empty(root_ / "open"));
    EXPECT_TRUE(fs::is_empty(dir_));
    expectStandInUntouched();
}

TEST_F(SocketDirFiles, UnderPkexecOnlyTheDefaultDirectoryIsMade) {
    const fs::path missing = root_ / "missing";
    auto place = openSocketDir((missing / "tarvikd.sock").string(),
                               DirRule{.pkexec = true, .self = ::geteuid()});
    ASSERT_FALSE(place);
    EXPECT_EQ(place.error().text, "socket directory " + missing.string() +
                                      ": does not exist (under pkexec only /run/tarvik is made)");
    EXPECT_FALSE(fs::exists(missing));

    // Outside pkexec the command line is root's own: the directory and its parents are made.
    mode_t umaskBefore = ::umask(077);
    auto made = open(missing / "sub" / "tarvikd.sock");
    ::umask(umaskBefore);
    ASSERT_TRUE(made) << made.error().text;
    // Under umask 077 a plain mkdir would leave 0700, and other users could not pass through the
    // directory to the socket.
    EXPECT_EQ(fs::status(missing / "sub").permissions(), fs::perms(0755));
}

TEST_F(SocketDirFiles, TheRecoveryRecordReplacesASymlinkInsteadOfWritingThroughIt) {
    auto place = open(dir_ / "tarvikd.sock");
    ASSERT_TRUE(place) << place.error().text;
    fs::create_symlink(standIn_, dir_ / "tarvikd.state");
    Leftovers rec{"203.0.113.7", "", "eth0", {"", ""}};
    // A value returned here is an error, so false means that the record was saved.
    ASSERT_FALSE(saveLeftovers(place->fd.get(), "tarvikd.state", rec));
    EXPECT_EQ(typeOf(dir_ / "tarvikd.state"), fs::file_type::regular);
    EXPECT_EQ(fs::status(dir_ / "tarvikd.state").permissions(), fs::perms(0600));
    expectStandInUntouched();

    // Removal goes for the name in the directory, never for what a link there names.
    fs::remove(dir_ / "tarvikd.state");
    fs::create_symlink(standIn_, dir_ / "tarvikd.state");
    removeLeftovers(place->fd.get(), "tarvikd.state");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "tarvikd.state")));
    expectStandInUntouched();
}

}  // namespace
}  // namespace tarvik::helper

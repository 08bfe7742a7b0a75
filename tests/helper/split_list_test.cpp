// Split tunnelling's door and record: what a user may list, the record that keeps it across
// restarts, and what is read about a process before it is placed. No root needed.
#include "helper/split/app_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "helper/split/process_info.h"

namespace tarvik::helper::split {
namespace {

namespace fs = std::filesystem;

// std::nullopt means accepted. For a refusal the exact text is compared, so a reworded message in
// checkProgramPath has to be changed in this table too.
TEST(SplitDoor, ProgramPaths) {
    for (const char* ok : {"/usr/bin/firefox-esr", "/opt/App Name/bin/app", "/a",
                           "/usr/bin/.hidden", "/usr/lib/x/…/ünïcode"})
        EXPECT_EQ(checkProgramPath(ok), std::nullopt) << ok;
    // The path is a std::string because one case has a NUL inside: ten characters, the NUL and a p
    // are the 12 bytes given. As a plain C string it would end at the NUL and look like the valid
    // /usr/bin/a.
    struct Case {
        std::string path;
        const char* error;
    } cases[] = {
        {"", "split tunnelling: path: empty"},
        {"usr/bin/app", "split tunnelling: path: not absolute"},
        {"/", "split tunnelling: path: not a program's path"},
        {"/usr/bin/", "split tunnelling: path: not a program's path"},
        {"/usr//bin/app", "split tunnelling: path: not normalized"},
        {"/usr/./bin/app", "split tunnelling: path: not normalized"},
        {"/usr/../bin/app", "split tunnelling: path: not normalized"},
        {"/usr/bin/..", "split tunnelling: path: not normalized"},
        {"/usr/bin/a\npp", "split tunnelling: path: control character"},
        {std::string("/usr/bin/a\0p", 12), "split tunnelling: path: control character"},
        {"/usr/bin/a\x7fp", "split tunnelling: path: control character"},
        {"/" + std::string(kMaxPathBytes, 'a'), "split tunnelling: path: longer than 1024 bytes"},
    };
    for (const auto& c : cases) {
        auto err = checkProgramPath(c.path);
        ASSERT_NE(err, std::nullopt) << c.path;
        EXPECT_EQ(err->text, c.error) << c.path;
    }
    // The slash counts towards the limit: with kMaxPathBytes - 1 letters the path is exactly at it
    // and passes, while the last case above is one byte longer.
    EXPECT_EQ(checkProgramPath("/" + std::string(kMaxPathBytes - 1, 'a')), std::nullopt);
}

TEST(SplitDoor, DesktopIdsPidsAndSwitches) {
    for (const char* ok : {"", "org.mozilla.firefox.desktop", "firefox-esr.desktop", "a_b.desktop"})
        EXPECT_EQ(checkDesktopId(ok), std::nullopt) << ok;
    // A bare suffix, a missing or non-final .desktop, and a space, slash, semicolon or newline are
    // each refused.
    for (const char* bad : {".desktop", "firefox", "fire fox.desktop", "../x.desktop",
                            "x.desktop\n", "x.desktop.bak", "x;rm.desktop"})
        EXPECT_NE(checkDesktopId(bad), std::nullopt) << bad;
    EXPECT_NE(checkDesktopId(std::string(kMaxDesktopIdBytes, 'a') + ".desktop"), std::nullopt);

    EXPECT_EQ(*parsePid("1"), 1);
    EXPECT_EQ(*parsePid("4194304"), 4194304);
    // A pid has one accepted spelling: a sign, a leading zero, spaces or trailing text are
    // refused, not skipped over. 4194304 is 2^22, so 4194305 is the first number too high. The
    // last value does not fit 32 bits; a parser that wrapped round could turn it into another
    // process's id.
    for (const char* bad : {"", "0", "-1", "+5", "05", "4194305", "12x", " 12", "99999999999999"}) {
        auto r = parsePid(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().text, "split tunnelling: pid: not a process id");
    }
    EXPECT_TRUE(*parseOnOff("on"));
    EXPECT_FALSE(*parseOnOff("off"));
    for (const char* bad : {"", "ON", "yes", "1"}) EXPECT_FALSE(parseOnOff(bad)) << bad;
}

TEST(SplitDoor, TheListIsBounded) {
    UserList l{.uid = 1000};
    ASSERT_EQ(addApp(l, {"/usr/bin/a", ""}), std::nullopt);
    // The same path again takes the new desktop id instead of a second entry.
    ASSERT_EQ(addApp(l, {"/usr/bin/a", "org.example.A.desktop"}), std::nullopt);
    ASSERT_EQ(l.apps.size(), 1u);
    EXPECT_EQ(l.apps[0].desktop, "org.example.A.desktop");
    EXPECT_NE(addApp(l, {"relative", ""}), std::nullopt);
    EXPECT_NE(addApp(l, {"/usr/bin/b", "b"}), std::nullopt);
    EXPECT_EQ(l.apps.size(), 1u) << "nothing refused was added";

    // Starts at 1 because /usr/bin/a already takes a place: 99 additions bring the list to 100,
    // and the next one has to fail.
    for (size_t i = 1; i < kMaxApps; ++i)
        ASSERT_EQ(addApp(l, {"/usr/bin/app" + std::to_string(i), ""}), std::nullopt) << i;
    auto full = addApp(l, {"/usr/bin/one-more", ""});
    ASSERT_NE(full, std::nullopt);
    EXPECT_EQ(full->text, "split tunnelling: the list holds 100 programs already");

    // Long paths full of characters the reply escapes: the reply stays under its bound.
    UserList wide{.uid = 1000};
    Status last;
    // Each path is a slash, one or two digits and kMaxPathBytes - 8 characters, so it is within
    // the path limit. At most kMaxApps additions are tried, so the count limit cannot be what
    // stops them; the error has to come from the bound on size.
    for (size_t i = 0; i < kMaxApps && !last; ++i)
        last = addApp(wide, {"/" + std::to_string(i) + std::string(kMaxPathBytes - 8, '<'), ""});
    ASSERT_NE(last, std::nullopt);
    EXPECT_EQ(last->text, "split tunnelling: the list is full");
    // The list as it stood when the last addition was refused is encoded as a reply, so the bound
    // is checked on escaped bytes and not on raw path lengths.
    helperproto::helperResp r;
    r.ok = true;
    r.splitApps = wide.apps;
    EXPECT_LE(helperproto::encodeResponse(r).size(), kMaxListReplyBytes);

    EXPECT_TRUE(removeApp(l, "/usr/bin/a"));
    EXPECT_FALSE(removeApp(l, "/usr/bin/a"));
    EXPECT_EQ(l.apps.size(), kMaxApps - 1);
}

// Gives each test an empty directory of its own. The record functions are handed its descriptor,
// while the tests plant and inspect files by path through dir_.
class SplitRecord : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so it needs a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/tarvik-split-record-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fd_.reset(::open(tmpl, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(fd_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the next call reads it.
    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name) << text;
    }
    fs::path dir_;
    UniqueFd fd_;
};

TEST_F(SplitRecord, KeptPerUserAndReadBack) {
    UserList a{
        .uid = 1000, .whileBlocked = true, .apps = {{"/usr/bin/a", "org.example.A.desktop"}}};
    UserList b{.uid = 1001, .whileBlocked = false, .apps = {{"/opt/b", ""}, {"/opt/c", ""}}};
    ASSERT_EQ(saveUserList(fd_.get(), a), std::nullopt);
    ASSERT_EQ(saveUserList(fd_.get(), b), std::nullopt);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "split-1000.json").c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
    // clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // The content is valid on purpose, so that the leading zero in the name is the reason to pass
    // it over. Were it read, user 1000 would have two records and the count below would be 3.
    write("split-01000.json", encodeUserList(a));  // not a name of ours
    write("split-1002.json", "{not json");         // skipped with its reason
    write("other.json", "{}");
    std::vector<std::string> skipped;
    auto all = loadAllLists(fd_.get(), &skipped);
    ASSERT_EQ(all.size(), 2u);
    // A directory is read in no fixed order, so the lists are sorted before they are compared by
    // index.
    std::sort(all.begin(), all.end(), [](auto& x, auto& y) { return x.uid < y.uid; });
    EXPECT_EQ(encodeUserList(all[0]), encodeUserList(a));
    EXPECT_EQ(encodeUserList(all[1]), encodeUserList(b));
    // split-1002.json has a record's name and is reported; other.json and split-01000.json do not,
    // and are passed over without a reason.
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0], "split-1002.json: split record: not JSON");

    // An empty list leaves no record behind.
    ASSERT_EQ(saveUserList(fd_.get(), UserList{.uid = 1001}), std::nullopt);
    EXPECT_FALSE(fs::exists(dir_ / "split-1001.json"));
    // A missing record is a success with an empty list, not an error.
    auto none = loadUserList(fd_.get(), 1001);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(SplitRecord, ARecordIsCheckedAsAtTheDoor) {
    // The error names the top-level member and nothing deeper: a bad path, a bad desktop id and a
    // missing list are all reported as apps. Valid JSON that is not an object counts as not JSON.
    struct Case {
        const char* doc;
        const char* error;
    } cases[] = {
        {R"({"user":1000,"while_blocked":false,"apps":[{"path":"relative"}]})",
         "split record: apps"},
        {R"({"user":1000,"while_blocked":false,"apps":[{"path":"/a","desktop":"x"}]})",
         "split record: apps"},
        {R"({"user":1001,"while_blocked":false,"apps":[]})", "split record: user"},
        {R"({"user":1000,"while_blocked":"yes","apps":[]})", "split record: while_blocked"},
        {R"({"user":1000,"while_blocked":false})", "split record: apps"},
        {R"([])", "split record: not JSON"},
    };
    for (const auto& c : cases) {
        // 1000 is the uid the record has to belong to. The document that says 1001 is well formed
        // and fails for that alone.
        auto r = decodeUserList(c.doc, 1000);
        ASSERT_FALSE(r) << c.doc;
        EXPECT_EQ(r.error().text, c.error) << c.doc;
    }
    // A symlink in the record's place is not followed.
    fs::create_symlink("/etc/passwd", dir_ / "split-1000.json");
    EXPECT_FALSE(loadUserList(fd_.get(), 1000));
    EXPECT_EQ(uidOfRecordName("split-1000.json"), 1000u);
    for (const char* bad : {"split-.json", "split-1000.json.tmp", "split-x.json", "split-007.json"})
        EXPECT_EQ(uidOfRecordName(bad), std::nullopt) << bad;
}

TEST(SplitProcess, IdsAndCgroupFromProc) {
    const std::string status =
        "Name:\tapp\nPPid:\t41\nUid:\t1000\t1000\t1000\t1000\nGid:\t100\t100\t100\t100\n";
    auto uids = parseIds(status, "Uid");
    ASSERT_TRUE(uids);
    EXPECT_TRUE(uids->allEqual());
    EXPECT_EQ(uids->real, 1000u);
    EXPECT_EQ(parseIds(status, "Gid")->real, 100u);
    EXPECT_EQ(parseParent(status), 41);
    // A setuid program the user started: mixed ids.
    auto setuid = parseIds("Uid:\t1000\t0\t0\t0\n", "Uid");
    ASSERT_TRUE(setuid);
    EXPECT_FALSE(setuid->allEqual());
    // Fewer than four ids is a failure, not a partial result, and so is a text without the label
    // asked for.
    EXPECT_FALSE(parseIds("Uid:\t1000\n", "Uid"));
    EXPECT_FALSE(parseIds("Gid:\t1 1 1 1\n", "Uid"));

    EXPECT_EQ(cgroupV2Path("12:pids:/x\n0::/user.slice/app.scope\n"), "/user.slice/app.scope");
    EXPECT_EQ(cgroupV2Path("1:name=systemd:/\n"), "");
}

TEST(SplitProcess, AppScopesOfADesktopEntry) {
    // The unit name has to carry the whole id, after app- and an optional launcher name. systemd
    // writes a dash inside an id as \x2d, so firefox-esr matches as firefox\x2desr and not with a
    // plain dash, which separates the parts. After the id comes a number for a scope, or @ and an
    // instance for a service. The unit must be the path's last part, so /sub fails, and an empty
    // id matches nothing.
    struct Case {
        const char* path;
        const char* id;
        bool match;
    } cases[] = {
        {"/user.slice/user-1000.slice/user@1000.service/app.slice/"
         "app-gnome-org.mozilla.firefox-4711.scope",
         "org.mozilla.firefox.desktop", true},
        {"/user.slice/.../app-org.mozilla.firefox-4711.scope", "org.mozilla.firefox.desktop", true},
        {"/app.slice/app-kde-firefox\\x2desr-12.scope", "firefox-esr.desktop", true},
        {"/app.slice/app-gnome-firefox\\x2desr@b2c1.service", "firefox-esr.desktop", true},
        {"/app.slice/app-gnome-firefox-esr-12.scope", "firefox-esr.desktop", false},
        {"/app.slice/app-gnome-org.mozilla.firefoxx-1.scope", "org.mozilla.firefox.desktop", false},
        {"/app.slice/app-gnome-xorg.mozilla.firefox-1.scope", "org.mozilla.firefox.desktop", false},
        {"/app.slice/app-gnome-org.mozilla.firefox-abc.scope", "org.mozilla.firefox.desktop",
         false},
        {"/app.slice/session-2.scope", "org.mozilla.firefox.desktop", false},
        {"/app.slice/app-gnome-org.mozilla.firefox-1.scope/sub", "org.mozilla.firefox.desktop",
         false},
        {"/app.slice/app-gnome-org.mozilla.firefox-1.scope", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(inAppScope(c.path, c.id), c.match) << c.path;
}

}  // namespace
}  // namespace tarvik::helper::split

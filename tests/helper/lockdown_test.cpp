// Always require VPN's inputs: the client's request read at the door, and the record kept for
// the next start and for boot.
#include "helper/lockdown.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "helper/fileio.h"

namespace tarvik::helper {
namespace {

namespace fs = std::filesystem;

TEST(Lockdown, RequestsReadAtTheDoor) {
    // Entries are split at commas, with or without a blank after them, and each is an address and
    // a port.
    auto l = lockdownFrom("on", "off", "192.0.2.10 443, 2001:DB8::5 8443,198.51.100.7 443", 1000);
    ASSERT_TRUE(l) << l.error().text;
    EXPECT_TRUE(l->on);
    EXPECT_FALSE(l->shareLocalNetwork);
    EXPECT_EQ(l->userUid, 1000u);
    ASSERT_EQ(l->allowed.size(), 3u);
    // The address is kept in its normal lower-case form, not as the client typed it.
    EXPECT_EQ(l->allowed[1].host.address, "2001:db8::5");
    EXPECT_EQ(l->allowed[1].host.family, config::Family::V6);
    EXPECT_EQ(l->allowed[1].port, 8443);

    // Empty texts are fine for the other two settings: the local network is then shared and
    // nothing is allowed. The switch itself has no such default, as the first case below shows.
    auto off = lockdownFrom("off", "", "", 0);
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->on);
    EXPECT_TRUE(off->shareLocalNetwork);
    EXPECT_TRUE(off->allowed.empty());

    struct Case {
        const char* on;
        const char* lan;
        std::string allow;
        const char* error;
    };
    const Case cases[] = {
        {"", "", "", "always_require: not on or off"},
        {"yes", "", "", "always_require: not on or off"},
        {"on", "no", "", "local_network: not on or off"},
        {"on", "", "192.0.2.10", "allow: not \"address port\""},
        {"on", "", "192.0.2.10 0", "allow: not a port: 0"},
        {"on", "", "192.0.2.10 65536", "allow: not a port: 65536"},
        {"on", "", "192.0.2.10 0443", "allow: not a port: 0443"},
        {"on", "", "192.0.2.10 44x", "allow: not a port: 44x"},
        {"on", "", "127.0.0.1 443", "allow: not allowed: 127.0.0.1 (loopback)"},
        {"on", "", "ff02::1 443", "allow: not allowed: ff02::1 (multicast)"},
        {"on", "", "192.0.2.10 443 } accept", "allow: not an IP address: 192.0.2.10 443 }"},
        {"on", "", "example.org 443", "allow: not an IP address: example.org"},
        {"on", "", "192.0.2.10 443,", "allow: not \"address port\""},
    };
    for (const auto& c : cases) {
        auto r = lockdownFrom(c.on, c.lan, c.allow, 1000);
        ASSERT_FALSE(r) << c.allow;
        EXPECT_EQ(r.error().text, c.error) << c.allow;
    }
    std::string many;
    // The loop runs to kMaxAllowed inclusive, which makes one entry too many, 513 for the limit of
    // 512. They are all the same endpoint, so repeats count towards the limit.
    for (size_t i = 0; i <= kMaxAllowed; ++i) many += (i ? "," : "") + std::string("192.0.2.1 443");
    auto tooMany = lockdownFrom("on", "", many, 1000);
    ASSERT_FALSE(tooMany);
    EXPECT_EQ(tooMany.error().text, "allow: more than 512 endpoints");
}

class LockdownRecord : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/tarvik-lockdown-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The record is saved and loaded through this directory descriptor, so it has to stay open
        // for the whole test.
        fd_.reset(::open(tmpl, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(fd_);
    }
    // remove_all deletes a symlink itself and not its target, so the link made in the last test
    // does no harm.
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
    UniqueFd fd_;
};

TEST_F(LockdownRecord, KeptAndReadBack) {
    auto none = loadLockdown(fd_.get());
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->on) << "no record: off";

    auto l = lockdownFrom("on", "off", "192.0.2.10 443,2001:db8::5 443", 1000);
    ASSERT_TRUE(l);
    ASSERT_EQ(saveLockdown(fd_.get(), *l), std::nullopt);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / kLockdownName).c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: only the owner may read or
    // write the record.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto back = loadLockdown(fd_.get());
    ASSERT_TRUE(back) << back.error().text;
    // Comparing the encoded texts covers the whole record at once, the allowed endpoints included.
    EXPECT_EQ(encodeLockdown(*back), encodeLockdown(*l));
    EXPECT_TRUE(back->on);
    EXPECT_FALSE(back->shareLocalNetwork);
    EXPECT_EQ(back->userUid, 1000u);
    EXPECT_EQ(back->allowed.size(), 2u);
}

// Whatever else lies there is an error, which the caller answers with a block.
TEST_F(LockdownRecord, AnythingElseIsAnError) {
    // The user must fit an unsigned 32-bit number: 4294967296 is 2^32, one past the largest. Kept
    // endpoints obey the same rules as a client's, so loopback is refused here too, and a missing
    // member is not filled in with a default.
    const char* bad[] = {
        "",
        "[]",
        R"({"always_require":"yes","local_network":true,"user":1,"allow":[]})",
        R"({"always_require":true,"local_network":true,"user":-1,"allow":[]})",
        R"({"always_require":true,"local_network":true,"user":4294967296,"allow":[]})",
        R"({"always_require":true,"local_network":true,"user":1,"allow":["127.0.0.1 443"]})",
        R"({"always_require":true,"local_network":true,"user":1})",
    };
    for (const char* text : bad) {
        // The temporary stream is closed at the end of this statement, so the text is on file
        // before it is loaded.
        std::ofstream(dir_ / kLockdownName, std::ios::trunc) << text;
        EXPECT_FALSE(loadLockdown(fd_.get())) << text;
    }
    // The last bad record still has the name, and create_symlink fails on a name that exists.
    fs::remove(dir_ / kLockdownName);
    fs::create_symlink("/etc/passwd", dir_ / kLockdownName);
    EXPECT_FALSE(loadLockdown(fd_.get())) << "a link is never followed";
}

}  // namespace
}  // namespace tarvik::helper

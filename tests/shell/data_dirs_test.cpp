// Where the web view's storage goes.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "shell/data_dirs.h"

namespace tarvik::shell {
namespace {

// Runs dataDirs() against a made-up environment, so the real one plays no part. The lookup holds
// its own copy of the map and gives an empty string for a missing name, which makes unset and
// empty look the same.
Result<DataDirs> dirsWith(std::map<std::string, std::string> env) {
    return dataDirs("tarvik", [env](const char* name) {
        auto it = env.find(name);
        return it == env.end() ? std::string() : it->second;
    });
}

TEST(DataDirs, XdgFirstThenHome) {
    auto d = dirsWith({{"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/c"}, {"HOME", "/home/u"}});
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->data, "/d/tarvik/webview");
    EXPECT_EQ(d->cache, "/c/tarvik/webview");

    // A relative path and an empty value are both passed over, and each directory falls back to
    // HOME on its own.
    d = dirsWith({{"XDG_DATA_HOME", "relative"}, {"XDG_CACHE_HOME", ""}, {"HOME", "/home/u"}});
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->data, "/home/u/.local/share/tarvik/webview");
    EXPECT_EQ(d->cache, "/home/u/.cache/tarvik/webview");
}

TEST(DataDirs, NoPlaceIsAnError) {
    auto d = dirsWith({});
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().text, "data directory: neither XDG_DATA_HOME nor HOME is set");
    EXPECT_FALSE(dirsWith({{"XDG_DATA_HOME", "/d"}}).ok());  // the cache has no place
}

}  // namespace
}  // namespace tarvik::shell

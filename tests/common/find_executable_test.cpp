#include "common/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tarvik {
namespace {

// A launcher is only ever found in a directory named in full: an empty or relative entry
// would run whatever sits in the working directory.
TEST(FindExecutable, SkipsEmptyAndRelativeEntries) {
    char tmpl[] = "/tmp/tarvik-lookpath-XXXXXX";
    std::filesystem::path dir = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir / "bin");
    for (auto p : {dir / "pkexec", dir / "bin/pkexec"}) {
        std::ofstream(p) << "#!/bin/sh\n";
        std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    }
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    const std::string abs = (dir / "bin").string();
    struct Case {
        std::string path;
        std::optional<std::string> found;
    };
    for (const auto& c : {Case{"", std::nullopt}, Case{":", std::nullopt}, Case{".", std::nullopt},
                          Case{"bin", std::nullopt}, Case{"::" + abs, abs + "/pkexec"},
                          Case{".:" + abs, abs + "/pkexec"}, Case{abs + ":", abs + "/pkexec"}}) {
        EXPECT_EQ(findExecutable("pkexec", c.path), c.found) << c.path;
    }
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvik

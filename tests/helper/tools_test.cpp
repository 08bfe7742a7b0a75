#include "helper/tools.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace tarvik::helper {
namespace {

namespace fs = std::filesystem;

// Restores the tool path when a test ends, however it ends.
struct ToolPathGuard {
    // Goes back to the default, not to the value before the guard, so an inner guard would not
    // restore an outer one's path.
    ~ToolPathGuard() { setToolPath(kToolPath); }
};

TEST(FoundOnPath, OnlyExecutableFilesCount) {
    char tmpl[] = "/tmp/tarvik-path-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    fs::path dir = tmpl, second = dir / "second";
    fs::create_directory(second);
    std::ofstream(second / "tool") << "#!/bin/sh\n";
    fs::permissions(second / "tool", fs::perms(0755));
    std::ofstream(dir / "data") << "x";
    fs::permissions(dir / "data", fs::perms(0644));
    fs::create_directory(dir / "subdir");

    ToolPathGuard guard;
    // The tool sits only in the second entry, so finding it shows that the search goes past the
    // first.
    setToolPath(dir.string() + ":" + second.string());
    struct Case {
        const char* name;
        bool want;
    };
    // Execute bits on a directory do not count, and a name with a slash is taken as a path:
    // /bin/sh is found though neither entry holds it.
    for (auto c :
         {Case{"tool", true}, Case{"data", false}, Case{"subdir", false}, Case{"missing", false},
          Case{"", false}, Case{"/bin/sh", true}, Case{"/bin", false}}) {
        EXPECT_EQ(foundOnPath(c.name), c.want) << c.name;
    }
    fs::remove_all(dir);
}

// The inherited PATH is whoever started us: a stand-in placed first on it is never run, and the
// tool itself sees only the tool path. A test's own tool path (relative entries skipped) is used.
TEST(ToolPath, InheritedPathIsIgnored) {
    char tmpl[] = "/tmp/tarvik-toolpath-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    fs::path dir = tmpl;
    fs::path marker = dir / "ran";
    for (const char* name : {"ip", "tarvik-test-tool"}) {
        std::ofstream(dir / name) << "#!/bin/sh\n: > '" << marker.string() << "'\necho stand-in\n";
        fs::permissions(dir / name, fs::perms(0755));
    }

    // Copied into a string because the setenv below may invalidate the pointer from getenv.
    std::string saved = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (dir.string() + ":" + saved).c_str(), 1);
    ASSERT_EQ(toolPath(), std::string(kToolPath));
    EXPECT_NE(findTool("ip"), (dir / "ip").string());
    EXPECT_EQ(findTool("tarvik-test-tool"), "");
    auto r = runProcess({"ip", "-V"}, toolOptions(Output::Capture));
    EXPECT_FALSE(fs::exists(marker)) << toolOutput(r);
    EXPECT_EQ(toolOutput(r).find("stand-in"), std::string::npos);
    EXPECT_FALSE(runProcess({"tarvik-test-tool"}, toolOptions(Output::Capture)).ok());
    EXPECT_FALSE(fs::exists(marker));

    auto env = runProcess({"sh", "-c", "echo \"$PATH\""}, toolOptions(Output::Capture));
    ASSERT_TRUE(env.ok()) << env.error().text;
    EXPECT_EQ(env->output, std::string(kToolPath) + "\n");
    ::setenv("PATH", saved.c_str(), 1);

    {
        ToolPathGuard guard;
        fs::current_path(dir);
        setToolPath("relative:.");
        EXPECT_EQ(findTool("ip"), "");
        setToolPath(dir.string());
        EXPECT_EQ(findTool("ip"), (dir / "ip").string());
        auto stand = runProcess({"ip"}, toolOptions(Output::Capture));
        EXPECT_TRUE(toolSucceeded(stand));
        EXPECT_EQ(toolOutput(stand), "stand-in\n");
        EXPECT_TRUE(fs::exists(marker));
        // Leaves dir before it is deleted, so the process keeps a valid working directory.
        fs::current_path("/");
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tarvik::helper

// What a test does when this machine lacks something it needs (root, a program, the peers, a
// kernel feature): skipped when run by hand, failed inside the test command
// (TARVIK_TESTS_STRICT=1, set by scripts/test), with one line naming what is missing.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarvik::testing {

inline bool strictTests() {
    const char* v = std::getenv("TARVIK_TESTS_STRICT");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

// For a test program's main(): the exit code for "cannot run here" (77 is ctest's skip).
inline int missingExit(const char* test, const char* what) {
    if (strictTests()) {
        std::printf("%s: needs %s\n", test, what);
        return 1;
    }
    std::printf("%s: needs %s, skipped\n", test, what);
    return 77;
}

}  // namespace tarvik::testing

// Ends the current gtest case (the file includes gtest): skipped by hand, failed in the test
// command.
#define TARVIK_MISSING(what)                    \
    do {                                        \
        if (::tarvik::testing::strictTests()) { \
            GTEST_FAIL() << "needs " << what;   \
        }                                       \
        GTEST_SKIP() << "needs " << what;       \
    } while (0)

// What the page's scheme serves, and with which type.
#include <gtest/gtest.h>

#include "shell/page_files.h"

namespace tarvik::shell {
namespace {

TEST(PageFile, MapsPathsInsideThePage) {
    struct Case {
        const char* path;
        const char* file;  // null: refused
    };
    // A path has to start with a slash, and the bare slash stands for index.html. Paths with dot
    // segments are refused, not resolved, even where the result would stay inside, as with
    // "/./index.html". Names that start with a dot or an underscore, empty segments, backslashes
    // and control characters are refused as well.
    const Case cases[] = {
        {"/", "index.html"},
        {"/index.html", "index.html"},
        {"/flags/de.svg", "flags/de.svg"},
        {"/fonts/Inter-Variable.ttf", "fonts/Inter-Variable.ttf"},
        {"", nullptr},
        {"index.html", nullptr},
        {"/../etc/passwd", nullptr},
        {"/flags/../../x", nullptr},
        {"/./index.html", nullptr},
        {"/.hidden", nullptr},
        {"/_bridge.js", nullptr},
        {"/flags//de.svg", nullptr},
        {"/flags/", nullptr},
        {"/a\\b", nullptr},
        {"/a\nb", nullptr},
    };
    for (const auto& c : cases) {
        auto got = pageFile(c.path);
        if (c.file) {
            ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().text;
            EXPECT_EQ(*got, c.file) << c.path;
        } else {
            // The message is built only when the expectation fails, and then shows which file the
            // path was mapped to.
            EXPECT_FALSE(got.ok()) << c.path << " gave " << (got ? *got : "");
        }
    }
}

// The whole suffix decides: "app.jsx" begins like a script but gets the generic type, as does a
// name with no suffix.
TEST(PageFile, TypesBySuffix) {
    EXPECT_EQ(mimeType("index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(mimeType("app.css"), "text/css; charset=utf-8");
    EXPECT_EQ(mimeType("app.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(mimeType("flags/de.svg"), "image/svg+xml");
    EXPECT_EQ(mimeType("fonts/Inter-Variable.ttf"), "font/ttf");
    EXPECT_EQ(mimeType("x.woff2"), "font/woff2");
    EXPECT_EQ(mimeType("README"), "application/octet-stream");
    EXPECT_EQ(mimeType("app.jsx"), "application/octet-stream");
}

TEST(PageFile, InsidePageIsThePageOriginOnly) {
    EXPECT_TRUE(insidePage("tarvik://app/index.html"));
    EXPECT_TRUE(insidePage("tarvik://app/"));
    EXPECT_FALSE(insidePage("tarvik://app"));
    EXPECT_FALSE(insidePage("tarvik://app.example/index.html"));
    EXPECT_FALSE(insidePage("https://app/index.html"));
    EXPECT_FALSE(insidePage("about:blank"));
    EXPECT_FALSE(insidePage(""));
}

}  // namespace
}  // namespace tarvik::shell

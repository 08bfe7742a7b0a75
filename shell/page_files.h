// Which embedded file a page address names, and how it is served. No GTK here, so that tests
// and sanitizer builds can cover it alone.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvik::shell {

// The page's origin: a custom secure scheme whose one host is the page.
inline constexpr std::string_view kScheme = "tarvik";
inline constexpr std::string_view kOrigin = "tarvik://app/";
inline constexpr std::string_view kStartURI = "tarvik://app/index.html";

// Where the page's files sit in the embedded resource bundle.
inline constexpr std::string_view kResourcePrefix = "/tarvik/page/";

// Sent with every file: no inline script or style, nothing from anywhere but the page itself.
// Images may also be data: URLs, the form the installed applications' icons arrive in.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src "
    "'self'; "
    "connect-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";

// The file inside the page for the path of a request ("/" is the document). Rejects what could
// leave the page's folder or that no page file is named like: "..", empty or hidden segments,
// backslashes, control characters.
Result<std::string> pageFile(std::string_view requestPath);

// The MIME type of a page file by its suffix; "application/octet-stream" when unknown.
std::string_view mimeType(std::string_view file);

// True for an address inside the page (what the web view may navigate to).
bool insidePage(std::string_view uri);

}  // namespace tarvik::shell

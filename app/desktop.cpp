// Desktop integration: settings and the autostart entry, the browser, the clipboard and the
// update check.
#include "app/app.h"

#include <unistd.h>

#include <cctype>

#include "app/files.h"
#include "app/version.h"

namespace tarvik::app {
namespace {

constexpr std::string_view kAccountPath = "account/";
constexpr std::string_view kSupportPath = "support/?platform=linux&app=0.4.3";

// Reads a decimal integer from the start of a version part: leading blanks, one sign, digits
// up to the first other character; 0 when no digit can be read.
int64_t leadingNumber(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    bool negative = false;
    // A single sign is taken, so "+-5" reads as 0, while "3-beta" reads as 3.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    int64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        // Stopping at this bound keeps v * 10 + 9 within int64_t. The digits read so far stand and
        // the rest are ignored.
        if (v > (INT64_MAX - 9) / 10) break;  // absurdly long parts saturate
        v = v * 10 + (s[i] - '0');
    }
    return negative ? -v : v;
}

// Empty parts are kept: "1." gives "1" and "", and an empty string gives one empty part. The views
// point into the caller's text and must not outlive it.
std::vector<std::string_view> splitDots(std::string_view s) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = s.find('.', start);
        parts.push_back(
            s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

}  // namespace

// Compares part by part as numbers, not as text: "0.10.0" is newer than "0.9.9" because 10 > 9.
// Missing parts count as 0, so "1.2" and "1.2.0" are equal and neither is newer.
bool newer(std::string_view a, std::string_view b) {
    auto pa = splitDots(a), pb = splitDots(b);
    for (size_t i = 0; i < pa.size() || i < pb.size(); ++i) {
        int64_t x = i < pa.size() ? leadingNumber(pa[i]) : 0;
        int64_t y = i < pb.size() ? leadingNumber(pb[i]) : 0;
        if (x != y) return x > y;
    }
    return false;
}

// Applies two layers in a fixed order: quoting of the argument first, then escaping of the entry's
// string value. The second pass must also double the backslashes added by the first. For /opt/a$b
// the first gives "/opt/a\$b" and the second "/opt/a\\$b", both with the quotes.
std::string desktopExec(std::string_view program) {
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    bool quote = program.find_first_of(reserved) != std::string_view::npos;
    std::string arg;
    if (quote) {
        arg.push_back('"');
        for (char c : program) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') arg.push_back('\\');
            arg.push_back(c);
        }
        arg.push_back('"');
    } else {
        arg = std::string(program);
    }
    // Then the escapes of every string value of an entry, and "%" which starts a field code.
    std::string out;
    for (char c : arg) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '%':
                out += "%%";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

bool isWebAddress(std::string_view address) {
    auto startsWith = [&](std::string_view p) {
        if (address.size() < p.size()) return false;
        for (size_t i = 0; i < p.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(address[i])) != p[i]) return false;
        }
        return true;
    };
    if (!startsWith("http://") && !startsWith("https://")) return false;
    for (char c : address) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and
        // addresses with UTF-8 text would be refused.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    }
    return true;
}

// The methods below that open a page all end here, so the address check sits in one place. The
// shell pointer is loaded once, so the test and the call use the same value, and with no shell
// nothing happens.
void App::openSafe(const std::string& address) {
    if (!isWebAddress(address)) return;  // refused silently, like any other failure here
    if (Shell* shell = ctx_.load()) shell->openURL(address);
}

void App::SetSettings(Settings s) {
    bool lanChanged = false;
    mutate([&](State& st) {
        lanChanged = st.settings.ShareLocalNetwork != s.ShareLocalNetwork;
        st.settings = s;
    });
    save();
    setAutostart(s.LaunchAtLogin);
    // The block of Always require VPN follows the local network setting at once.
    if (lanChanged) refreshLockdown();
}

void App::setAutostart(bool on) {
    auto config = userConfigDir(opts_.getenv);
    if (!config) return;
    std::string dir = joinPath(*config, "autostart");
    if (!on) {
        ::unlink(joinPath(dir, "tarvik.desktop").c_str());
        return;
    }
    // An AppImage runs from a temporary mount, so the entry must name the image file, whose path
    // its runtime puts in this variable. Otherwise the bare name is left to the PATH lookup at
    // login.
    std::string program = env("APPIMAGE");
    if (program.empty()) program = "tarvik";
    std::string entry =
        "[Desktop Entry]\nType=Application\nName=Tarvik VPN\nExec=" + desktopExec(program) +
        "\nIcon=tarvik\nX-GNOME-Autostart-enabled=true\n";
    (void)writeFileAtomic(dir, "tarvik.desktop", entry, 0644, 0755);
}

void App::OpenURL(const std::string& address) {
    openSafe(address);
}

void App::OpenSite(const std::string& path) {
    std::string_view p = path;
    // The base and the path are joined without a separator, so siteBase has to bring its own
    // slash; "/help" and "help" open the same page.
    if (!p.empty() && p.front() == '/') p.remove_prefix(1);
    openSafe(opts_.endpoints.siteBase + std::string(p));
}

void App::OpenAccountPage() {
    std::string fallback = opts_.endpoints.siteBase + std::string(kAccountPath);
    bool signedIn;
    {
        std::lock_guard lock(mu_);
        signedIn = !st_.account.DeviceToken.empty();
    }
    if (!signedIn) return openSafe(fallback);
    // The request runs after mu_ is released, and its time limit bounds how long the caller waits
    // before a page opens.
    auto link = api_.CabinetLink(root_.withTimeout(opts_.limits.accountLink));
    // A link that is not a web address counts as a failed request: the plain page opens.
    if (!link || !isWebAddress(*link)) return openSafe(fallback);
    openSafe(*link);
}

void App::OpenSupport() {
    bool activated;
    std::string number;
    {
        std::lock_guard lock(mu_);
        activated = st_.account.Activated;
        number = st_.account.AccountNumber;
    }
    std::string address = opts_.endpoints.siteBase + std::string(kSupportPath);
    if (activated) {
        // kSupportPath already holds a query, hence "&". A number such as "12 34" is sent as
        // "12%2034".
        address += "&account=";
        for (char c : number) {
            if (c == ' ')
                address += "%20";
            else
                address.push_back(c);
        }
    }
    openSafe(address);
}

void App::CopyText(const std::string& text) {
    if (Shell* shell = ctx_.load()) shell->setClipboard(text);
}

// Blocks until the request ends. If it fails or finds nothing newer, the version from an earlier
// check is returned, or an empty string when there was none.
std::string App::CheckForUpdates() {
    checkUpdate();
    std::lock_guard lock(mu_);
    return st_.UpdateVersion;
}

void App::checkUpdate() {
    auto r = api_.Latest(root_.withTimeout(opts_.limits.updateCheck));
    if (!r) return;
    const std::string& v = r->Version;
    // An empty, equal or older version leaves the state untouched, so a find from an earlier check
    // is not cleared.
    if (v.empty() || v == kVersion || !newer(v, kVersion)) return;
    mutate([&](State& s) {
        s.UpdateVersion = v;
        s.UpdateURL = r->URL;
    });
}

}  // namespace tarvik::app

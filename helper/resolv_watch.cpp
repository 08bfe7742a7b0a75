#include "helper/resolv_watch.h"

#include <limits.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/log.h"
#include "helper/debounce.h"

namespace tarvik::helper {
namespace {

namespace fs = std::filesystem;

// Far beyond any real resolver file; anything bigger is not one.
constexpr size_t kMaxResolvConf = 1 << 20;

// resolved's stub file; the other file in its directory lists the upstream servers, which
// applications would then ask directly, past resolved.
constexpr std::string_view kResolvedStub = "/run/systemd/resolve/stub-resolv.conf";

// Renames and deletes are caught on the file's name; writes in place when the writer closes.
constexpr uint32_t kDirEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE |
                                IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The file itself, as well: a write into a file that is bind-mounted over the path, or that a
// symlink at the path points to, is seen on that file's own directory, not on the path's.
constexpr uint32_t kFileEvents = IN_CLOSE_WRITE;

// Events taken per wake-up before the stop descriptor is looked at again.
constexpr int kMaxReadsPerWake = 64;

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// The next blank-separated word of line, consumed from it.
std::string_view nextWord(std::string_view& line) {
    size_t b = 0;
    while (b < line.size() && isBlank(line[b])) ++b;
    size_t e = b;
    while (e < line.size() && !isBlank(line[e])) ++e;
    std::string_view w = line.substr(b, e - b);
    line.remove_prefix(e);
    return w;
}

// At least one nameserver line, and every one of them the stub's.
bool onlyStubNameservers(std::string_view text) {
    int servers = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);

        std::string_view key = nextWord(line);
        if (key != "nameserver") continue;  // comments (# or ;) and other options alike
        std::string_view addr = nextWord(line);
        if (addr.empty()) continue;  // the C library skips these too
        if (addr != "127.0.0.53" && addr != "127.0.0.54") return false;
        ++servers;
    }
    return servers > 0;
}

// Where the symlink at root + path points, as an absolute path inside the tree at root.
std::optional<fs::path> linkTarget(const std::string& root, const fs::path& path) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink((root + path.string()).c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
    fs::path target(std::string(buf, static_cast<size_t>(n)));
    // A relative target counts from the link's own directory. Worked out on the text alone: a
    // ".." at the top stays at the top, as the kernel has it.
    if (target.is_relative()) target = path.parent_path() / target;
    return target.lexically_normal();
}

}  // namespace

Result<std::unique_ptr<ResolvWatch>> ResolvWatch::start(const std::string& path, Callback onChange,
                                                        Timing timing) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return makeError("resolv watch: " + path + ": not a file name");

    UniqueFd in(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!in) return sysError("inotify", errno);
    int wd = ::inotify_add_watch(in.get(), dir.c_str(), kDirEvents);
    if (wd < 0) return sysError("inotify watch " + dir, errno);
    UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop) return sysError("eventfd", errno);

    auto w =
        std::make_unique<ResolvWatch>(Token{}, std::move(in), std::move(stop), wd, std::move(dir),
                                      std::move(name), std::move(onChange), timing);
    w->watchFile();
    try {
        w->thread_ = std::thread(&ResolvWatch::run, w.get());
    } catch (const std::system_error& e) {
        return makeError(std::string("resolv watch thread: ") + e.what());
    }
    return w;
}

ResolvWatch::ResolvWatch(Token, UniqueFd inotify, UniqueFd stop, int wd, std::string dir,
                         std::string name, Callback onChange, Timing timing)
    : inotify_(std::move(inotify)),
      stop_(std::move(stop)),
      wd_(wd),
      dir_(std::move(dir)),
      name_(std::move(name)),
      onChange_(std::move(onChange)),
      timing_(timing) {}

ResolvWatch::~ResolvWatch() {
    if (!thread_.joinable()) return;
    uint64_t one = 1;
    // Cannot fail short of a counter overflow, and we write once.
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
}

void ResolvWatch::watchFile() {
    // Missing for now is fine: its creation shows in the directory, and then it is watched.
    fileWd_ = ::inotify_add_watch(inotify_.get(), (dir_ + "/" + name_).c_str(), kFileEvents);
}

bool ResolvWatch::drain(bool& broken) {
    bool changed = false;
    alignas(inotify_event) char buf[4096];  // room for at least one event with the longest name
    for (int i = 0; i < kMaxReadsPerWake; ++i) {
        ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            log::line("resolv watch: " + sysError("read", errno).text);
            broken = true;
            break;
        }
        for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            // The queue overflowed: events were lost, ours may have been among them.
            if (ev->mask & IN_Q_OVERFLOW) {
                changed = true;
                continue;
            }
            if (ev->wd == fileWd_ && ev->wd != wd_) {
                if (ev->mask & IN_CLOSE_WRITE) changed = true;
                continue;
            }
            if (ev->wd != wd_ || wd_ < 0) continue;
            if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                // Whatever the path holds now is not what we watch any more.
                if (ev->mask & IN_MOVE_SELF) ::inotify_rm_watch(inotify_.get(), wd_);
                log::line("resolv watch: " + dir_ + " went away; no longer watching");
                wd_ = -1;
                changed = true;
                continue;
            }
            if (ev->len > 0 && name_ == ev->name) changed = true;
        }
    }
    return changed;
}

void ResolvWatch::run() {
    runDebounced(
        stop_.get(), inotify_.get(), {timing_.quiet, timing_.maxDelay},
        [this](bool& broken) { return drain(broken); },
        [this] {
            watchFile();  // the path may hold another file by now
            onChange_();
        },
        "resolv watch");
}

bool resolvConfIsResolvedStubIn(const std::string& root, const std::string& path) {
    if (path.empty()) return false;
    fs::path inTree = path;
    if (inTree.is_relative()) {
        std::error_code ec;
        inTree = root.empty() ? fs::absolute(inTree, ec) : "/" / inTree;
        if (ec) return false;
    }
    if (auto target = linkTarget(root, inTree)) {
        if (target->string() == kResolvedStub) return true;
    }
    auto text = readWholeFile(root + inTree.string(), kMaxResolvConf);
    return text && onlyStubNameservers(*text);
}

bool resolvConfIsResolvedStub(const std::string& path) {
    return resolvConfIsResolvedStubIn("", path);
}

}  // namespace tarvik::helper

// The helper client: finding or launching the helper and single request-response exchanges.
#include "app/app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/files.h"
#include "common/log.h"
#include "common/process.h"
#include "common/text.h"

namespace tarvik::app {
namespace {

// When a launch fails, connectHelper copies its error text into HelperError, so these strings are
// also part of the shared state.
constexpr const char* kNoPkexec = "pkexec is not available; install policykit-1";
constexpr const char* kNotStarted = "the helper did not start";
constexpr const char* kNotInstalled = "the Tarvik helper (tarvikd) is not installed";

// The AppImage's helper, copied where pkexec can run it: into a directory that mkdtemp has just
// made for this user alone (0700), so that no name another program could have prepared is used.
// Gives that directory.
Result<std::string> copyHelper(const std::string& source, const std::string& parent) {
    auto bytes = readFile(source);
    if (!bytes) return wrap("helper binary missing", bytes.error());
    const std::string pattern = joinPath(parent.empty() ? "/tmp" : parent, "tarvikd-XXXXXX");
    // mkdtemp writes the chosen name over the X's in place, so it works on a copy and pattern
    // stays intact for the error text.
    std::string dir = pattern;
    if (::mkdtemp(dir.data()) == nullptr) return systemError("mkdtemp", pattern, errno);
    std::string path = joinPath(dir, "tarvikd");
    // O_EXCL makes the open fail rather than reuse a file that is already there.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    Status err;
    if (fd < 0) err = systemError("open", path, errno);
    // The mode given to open is cut by the umask: under 077 the file would end up 0700. fchmod
    // sets 0755 regardless.
    if (!err && ::fchmod(fd, 0755) != 0) err = systemError("chmod", path, errno);
    size_t off = 0;
    // write may take fewer bytes than offered, so off advances by what was accepted; a call
    // interrupted by a signal is repeated from the same place.
    while (!err && off < bytes->size()) {
        ssize_t n = ::write(fd, bytes->data() + off, bytes->size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = systemError("write", path, errno);
            break;
        }
        off += static_cast<size_t>(n);
    }
    // A write error can surface as late as close, so a failing close counts too, but it doesn't
    // replace an earlier error.
    if (fd >= 0 && ::close(fd) != 0 && !err) err = systemError("close", path, errno);
    if (err) {
        ::unlink(path.c_str());
        ::rmdir(dir.c_str());
        return *err;
    }
    return dir;
}

// A running program stays intact after its file is gone; one that never started is not
// waited for any longer.
void removeHelperCopy(const std::string& dir) {
    // launchHelper gives an empty name when it started the service: there is no copy to remove
    // then.
    if (dir.empty()) return;
    ::unlink(joinPath(dir, "tarvikd").c_str());
    ::rmdir(dir.c_str());
}

}  // namespace

// Holds helperMu_ through the dialling, the launch and the wait, so a second caller blocks here
// and then finds the connection made instead of launching another helper. A helper that already
// listens is preferred to a launch.
Status App::connectHelper() {
    std::lock_guard helper(helperMu_);
    if (helperConn_) return std::nullopt;

    if (dialHelper()) return std::nullopt;
    auto copy = launchHelper();
    if (!copy) {
        mutate([&](State& s) {
            s.HelperOK = false;
            s.HelperError = copy.error().text;
        });
        return copy.error();
    }
    bool reached = false;
    // With the default limits this is up to 60 dials with half a second after each failure, so
    // about 30 seconds plus the time spent dialling. Setting stopping_ ends the wait early.
    for (int i = 0; i < opts_.limits.helperAttempts && !stopping_ && !reached; ++i) {
        reached = dialHelper();
        if (!reached) pause(opts_.limits.helperRetryPause);
    }
    // Reached on success and on timeout alike; the copy must not outlive the wait.
    removeHelperCopy(*copy);
    if (reached) return std::nullopt;
    mutate([&](State& s) {
        s.HelperOK = false;
        s.HelperError = kNotStarted;
    });
    return makeError(kNotStarted);
}

// Needs helperMu_ held by the caller, because it fills helperConn_. A failure leaves HelperOK and
// HelperError untouched, so that callers can retry without the state flickering.
bool App::dialHelper() {
    auto conn = UnixConn::dial(opts_.socketPath, opts_.limits.helperDial, &stopping_);
    if (!conn) return false;
    helperConn_.emplace(std::move(conn.value()));
    mutate([](State& s) {
        s.HelperOK = true;
        s.HelperError.clear();
    });
    return true;
}

// Both conditions count: inside an AppImage the answer is no even if the helper is also installed.
// Callers use it to decide whether a lost helper can be rejoined without a new launch.
bool App::serviceMode() const {
    struct stat st {};
    return env("APPIMAGE").empty() && ::stat(opts_.installedHelper.c_str(), &st) == 0;
}

// Only dials and never launches. HelperBack carries the job it was started for; on cancellation or
// when the attempts run out, nothing is posted.
void App::awaitHelper(uint64_t job, const api::Context& ctx) {
    // As long as a launched helper is waited for: a service manager restarts it within that.
    for (int i = 0; i <= opts_.limits.helperAttempts; ++i) {
        if (ctx.cancelled() || stopping_) return;
        bool back;
        {
            // Locked for one attempt at a time and released before the pause, so other helper
            // calls can get in between. A connection one of them has made counts as well.
            std::lock_guard helper(helperMu_);
            back = helperConn_ || dialHelper();
        }
        if (back) {
            post(conn::HelperBack{job});
            return;
        }
        pause(opts_.limits.helperRetryPause, ctx);
    }
    log::line("helper: not back after its restart; the machine stays blocked");
}

// Gives the directory of the AppImage's copy, which the caller must remove, or an empty string
// when the service was started. Success means only that the start was accepted: connectHelper
// still has to dial.
Result<std::string> App::launchHelper() {
    auto pkexec = findExecutable("pkexec", env("PATH"));
    if (!pkexec) return makeError(kNoPkexec);

    if (!env("APPIMAGE").empty()) {
        std::string source = joinPath(env("APPDIR"), "usr/libexec/tarvik/tarvikd");
        auto dir = copyHelper(source, opts_.helperCopyParent);
        if (!dir) return dir.error();
        log::line("starting the helper through pkexec");
        if (auto e = startDetached(
                {*pkexec, joinPath(*dir, "tarvikd"), "--socket", opts_.socketPath, "--once"})) {
            // The caller gets an error and no directory name, so the copy has to be removed here.
            removeHelperCopy(*dir);
            return *e;
        }
        return dir;
    }

    struct stat st {};
    if (::stat(opts_.installedHelper.c_str(), &st) != 0) return makeError(kNotInstalled);
    log::line("starting the tarvikd service through pkexec");
    auto run = runProcess({*pkexec, "systemctl", "start", "tarvikd"});
    // If runProcess itself failed there is no output to read, and the message below ends after the
    // colon.
    std::string output = run ? trimSpace(run->output) : std::string();
    if (run && run->exitCode == 0) return std::string();
    return makeError("could not start the tarvikd service: " + output);
}

HelperResult App::helperCmd(helperproto::Command cmd, const std::string& config,
                            const std::string& serverIP) {
    return helperCmd(helperproto::forCommand(cmd, config, serverIP));
}

// The reply is noted after exchange has returned and released helperMu_. Failed exchanges are
// passed on without being noted.
HelperResult App::helperCmd(const helperproto::helperReq& req) {
    auto reply = exchange(req);
    if (!reply) return reply;
    auto cmd = helperproto::parseCommand(req.cmd);
    // The split commands' replies speak of the split list alone; every other reply but the
    // version's says whether Always require VPN is on.
    if (cmd && isSplitCommand(*cmd))
        noteSplitReply(*reply);
    else if (cmd != helperproto::Command::Version && cmd != helperproto::Command::Exclude)
        noteHelperReply(*reply);
    return reply;
}

// Keeps helperMu_ from the write to the end of the read, so requests from different threads cannot
// interleave and each answer belongs to its request.
HelperResult App::exchange(const helperproto::helperReq& req) {
    if (auto e = connectHelper()) return *e;
    std::lock_guard helper(helperMu_);
    // connectHelper released the mutex on return, so another thread may have dropped the
    // connection before it was taken again here.
    if (!helperConn_) return makeError("helper not connected");

    auto cmd = helperproto::parseCommand(req.cmd);
    std::string line = helperproto::encodeRequest(req);
    // One deadline covers both directions: with 40 seconds in all, a write that takes 10 leaves 30
    // for the answer.
    auto deadline = UnixConn::Clock::now() + opts_.limits.helperExchange;
    if (auto e = helperConn_->writeAll(line, deadline)) {
        dropHelper();
        return wrap("helper", *e);
    }
    auto answer = helperConn_->readLine(deadline, opts_.limits.helperMaxLine);
    // Whatever came of a start or stop, the way out may have changed under pooled connections.
    if (cmd == helperproto::Command::Start || cmd == helperproto::Command::Stop)
        api_.dropConnections();
    if (!answer) {
        // The connection can't be kept after a failed read: a late answer would be taken for the
        // reply to the next request.
        dropHelper();
        return wrap("helper", answer.error());
    }
    return helperproto::decodeResponse(*answer);
}

// Takes no lock itself; exchange and shutdown call it with helperMu_ held. The next connectHelper
// then dials anew.
void App::dropHelper() {
    helperConn_.reset();
}

// Waits for helperMu_, so an exchange under way finishes before its connection is closed.
void App::shutdown() {
    std::lock_guard helper(helperMu_);
    dropHelper();
}

}  // namespace tarvik::app

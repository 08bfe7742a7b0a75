// The helper client: finding or launching the helper and single request-response exchanges.
#include "app/app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/files.h"
#include "app/process.h"
#include "common/log.h"

namespace tarvik::app {
namespace {

constexpr const char* kNoPkexec = "pkexec is not available; install policykit-1";
constexpr const char* kNotStarted = "the helper did not start";
constexpr const char* kNotInstalled = "the Tarvik helper (tarvikd) is not installed";

// Writes the helper copy as a file this user has just created: whatever was at the path is
// removed first, and the new file is created exclusively without following links.
Status writeFreshExecutable(const std::string& path, const std::string& bytes) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return systemError("remove", path, errno);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (fd < 0) return systemError("open", path, errno);
    Status err;
    if (::fchmod(fd, 0755) != 0) err = systemError("chmod", path, errno);
    size_t off = 0;
    while (!err && off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = systemError("write", path, errno);
            break;
        }
        off += static_cast<size_t>(n);
    }
    if (::close(fd) != 0 && !err) err = systemError("close", path, errno);
    return err;
}

}  // namespace

Status App::connectHelper() {
    std::lock_guard helper(helperMu_);
    if (helperConn_) return std::nullopt;

    auto conn = UnixConn::dial(opts_.socketPath, opts_.limits.helperDial, &stopping_);
    if (!conn) {
        if (auto e = launchHelper()) {
            mutate([&](State& s) {
                s.HelperOK = false;
                s.HelperError = e->text;
            });
            return e;
        }
        for (int i = 0; i < opts_.limits.helperAttempts && !stopping_; ++i) {
            conn = UnixConn::dial(opts_.socketPath, opts_.limits.helperDial, &stopping_);
            if (conn) break;
            pause(opts_.limits.helperRetryPause);
        }
        if (!conn) {
            mutate([&](State& s) {
                s.HelperOK = false;
                s.HelperError = kNotStarted;
            });
            return makeError(kNotStarted);
        }
    }
    helperConn_.emplace(std::move(conn.value()));
    mutate([](State& s) {
        s.HelperOK = true;
        s.HelperError.clear();
    });
    return std::nullopt;
}

Status App::launchHelper() {
    auto pkexec = lookPath("pkexec", env("PATH"));
    if (!pkexec) return makeError(kNoPkexec);

    if (!env("APPIMAGE").empty()) {
        std::string source = joinPath(env("APPDIR"), "usr/libexec/tarvik/tarvikd");
        std::string target = opts_.helperCopy.empty() ? "/tmp/tarvikd-" + std::to_string(::getuid())
                                                      : opts_.helperCopy;
        auto bytes = readFile(source);
        if (!bytes) return wrap("helper binary missing", bytes.error());
        if (auto e = writeFreshExecutable(target, *bytes)) return e;
        log::line("starting the helper through pkexec");
        return startDetached({*pkexec, target, "--socket", opts_.socketPath, "--once"});
    }

    struct stat st {};
    if (::stat(opts_.installedHelper.c_str(), &st) != 0) return makeError(kNotInstalled);
    log::line("starting the tarvikd service through pkexec");
    auto run = runCaptured({*pkexec, "systemctl", "start", "tarvikd"});
    std::string output = run ? api::trimSpace(run->output) : std::string();
    if (run && run->exitCode == 0) return std::nullopt;
    return makeError("could not start the tarvikd service: " + output);
}

Result<helperResp> App::helperCmd(const std::string& cmd, const std::string& config,
                                  const std::string& serverIP) {
    if (auto e = connectHelper()) return *e;
    std::lock_guard helper(helperMu_);
    if (!helperConn_) return makeError("helper not connected");

    std::string line = encodeRequestLine(helperReq{cmd, config, serverIP});
    auto deadline = UnixConn::Clock::now() + opts_.limits.helperExchange;
    if (auto e = helperConn_->writeAll(line, deadline)) {
        dropHelper();
        return wrap("helper", *e);
    }
    auto answer = helperConn_->readLine(deadline, opts_.limits.helperMaxLine);
    // Whatever came of a start or stop, the way out may have changed under pooled connections.
    if (cmd == "start" || cmd == "stop") api_.dropConnections();
    if (!answer) {
        dropHelper();
        return wrap("helper", answer.error());
    }
    return decodeResponse(*answer);
}

void App::dropHelper() {
    helperConn_.reset();
}

void App::shutdown() {
    std::lock_guard helper(helperMu_);
    dropHelper();
}

}  // namespace tarvik::app

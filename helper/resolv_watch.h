// The resolver file: noticing when something else rewrites it, and telling whether it is
// systemd-resolved's local stub.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "common/error.h"
#include "helper/fileio.h"

namespace tarvik::helper {

class ResolvWatch {
    struct Token {
        explicit Token() = default;
    };

  public:
    using Callback = std::function<void()>;

    // Changes are collected until `quiet` passes without another one (so the callback sees the
    // finished file), but for no longer than `maxDelay`.
    struct Timing {
        std::chrono::milliseconds quiet{75};
        std::chrono::milliseconds maxDelay{1000};
    };

    // Watches the directory holding path for the file being written, replaced, created or
    // removed, and for the directory itself going away; and the file itself for writes in
    // place (which a bind mount or a symlink would otherwise hide). A symlink at path is not
    // followed: the link is what tools replace. onChange runs on the watcher's own thread, holding
    // no lock of ours; it may rewrite the file (that gives one more call), must not throw and must
    // not destroy the watcher.
    static Result<std::unique_ptr<ResolvWatch>> start(const std::string& path, Callback onChange,
                                                      Timing timing);
    static Result<std::unique_ptr<ResolvWatch>> start(const std::string& path, Callback onChange) {
        return start(path, std::move(onChange), Timing{});
    }

    // Through start() only: the token keeps it private while make_unique can reach it.
    ResolvWatch(Token, UniqueFd inotify, UniqueFd stop, int wd, std::string dir, std::string name,
                Callback onChange, Timing timing);
    ResolvWatch(const ResolvWatch&) = delete;
    ResolvWatch& operator=(const ResolvWatch&) = delete;
    // Stops and joins the thread; a call still waiting for quiet is dropped.
    ~ResolvWatch();

  private:
    void run();
    // (Re)watches the file now at the path for writes in place.
    void watchFile();
    // Reads what is queued; true when it concerned our file or its directory.
    // Sets `broken` when the descriptor can no longer be read.
    bool drain(bool& broken);

    UniqueFd inotify_;
    UniqueFd stop_;    // eventfd: readable once the destructor wants the thread gone
    int wd_;           // -1 once the directory is gone
    int fileWd_ = -1;  // the file at the path, when there is one
    std::string dir_;
    std::string name_;
    Callback onChange_;
    Timing timing_;
    std::thread thread_;
};

// Whether the resolver file at path is systemd-resolved's stub: a symlink to
// /run/systemd/resolve/stub-resolv.conf, or a file whose nameservers are all the stub's own
// addresses (127.0.0.53, 127.0.0.54). A link to resolved's upstream file is not (its servers are
// asked directly); nor is a missing or unreadable file.
bool resolvConfIsResolvedStub(const std::string& path);

// The same for a tree at root (a directory standing in for "/"): the file is root + path, and a
// symlink's target is resolved inside that tree. path is absolute within the tree.
bool resolvConfIsResolvedStubIn(const std::string& root, const std::string& path);

}  // namespace tarvik::helper

/*
 * Stands in for the helper's data path and writes each step to a journal in the order it happens.
 * launch() goes through tun, core and stack; a non-empty fail text stops it at that step, with the
 * undoing journalled as well. On success the tun passes to a Running, which journals the teardown.
 */
#include "tests/support/fake_ports.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "common/unique_fd.h"
#include "helper/engine.h"

namespace tarvik::testing {
namespace {

class Running final : public helper::RunningDataPath {
  public:
    Running(Journal& j, UniqueFd tun, Traffic carried)
        : journal_(j), tun_(std::move(tun)), carried_(carried) {}
    ~Running() override { stop(); }
    void stop() override {
        // Runs once, whether called directly or by the destructor, so the journal gets a single
        // teardown. The lock keeps traffic() from seeing it half done.
        std::lock_guard lock(mu_);
        if (stopped_) return;
        stopped_ = true;
        tun_.reset();
        journal_.add("close tun");
        journal_.add("stop stack");
        journal_.add("stop core");
    }
    Traffic traffic() override {
        std::lock_guard lock(mu_);
        return stopped_ ? Traffic{} : carried_;
    }

  private:
    // Held by reference, so the journal must outlive this object.
    Journal& journal_;
    std::mutex mu_;
    UniqueFd tun_;
    Traffic carried_;
    bool stopped_ = false;
};

Result<UniqueFd> openRealTun(std::string_view name) {
    UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (!fd) return makeError(std::string("open /dev/net/tun: ") + std::strerror(errno));
    struct ifreq ifr {};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    // Copies at most 15 characters; the zeroed struct supplies the terminator.
    std::strncpy(ifr.ifr_name, std::string(name).c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0)
        return makeError(std::string("TUNSETIFF: ") + std::strerror(errno));
    return fd;
}

}  // namespace

Result<std::unique_ptr<helper::RunningDataPath>> FakeDataPath::launch(
    const config::TunnelSettings& settings) {
    // Kept before the first possible failure, so failed launches record their settings too.
    lastSettings = settings;
    journal.add("open tun " + std::string(helper::kTunName) + " " +
                std::to_string(helper::kTunMTU));
    if (!failOpen.empty()) return makeError("tun device: " + failOpen);
    UniqueFd tun;
    if (realTun) {
        auto opened = openRealTun(helper::kTunName);
        if (!opened) return wrap("tun device", opened.error());
        tun = std::move(*opened);
    }
    journal.add("start core");
    if (!failCore.empty()) {
        journal.add("close tun");
        return makeError("xray start: " + failCore);
    }
    journal.add("start stack");
    if (!failStack.empty()) {
        // Undoes the started steps in reverse; the descriptor itself closes when tun leaves scope.
        journal.add("stop core");
        journal.add("close tun");
        return makeError("netstack: " + failStack);
    }
    return std::unique_ptr<helper::RunningDataPath>(
        std::make_unique<Running>(journal, std::move(tun), carried));
}

}  // namespace tarvik::testing

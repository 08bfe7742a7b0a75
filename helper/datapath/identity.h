// Which uid the data-path process runs as.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "helper/datapath/sandbox.h"

namespace tarvik::helper::datapath {

// The system user the package creates for the data path.
inline constexpr std::string_view kDataPathUser = "_tarvik";

struct ChosenIdentity {
    SandboxIdentity id;
    std::string how;  // for the log: where the uid came from
};

// The package's user when it exists; otherwise (a helper started by hand with --once, a build
// tree) the first uid of the range systemd keeps for dynamic users that no account, group or
// running process has.
Result<ChosenIdentity> chooseIdentity();

}  // namespace tarvik::helper::datapath

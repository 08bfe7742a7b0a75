// The data-path process: tarvikd runs itself again as `tarvikd --data-path UID GID PORT` (PORT:
// the server's) with one end of a socketpair on descriptor 3. It enters the sandbox before it
// reads anything, then runs the proxy core and the TUN bridge on what tarvikd sends.
#pragma once

namespace tarvik::helper::datapath {

inline constexpr const char* kDataPathFlag = "--data-path";
// Enters the same sandbox and reports what it stops; for tests and for an administrator.
inline constexpr const char* kSandboxCheckFlag = "--sandbox-check";
inline constexpr int kChannelFd = 3;

int runDataPath(int argc, char** argv);
int runSandboxCheck();

}  // namespace tarvik::helper::datapath

// The listening unix socket of tarvikd, and errno texts for socket calls.
#pragma once

#include <string>
#include <utility>

#include "common/error.h"
#include "common/unique_fd.h"

namespace tarvik::helper {

// The text of an errno value in lower case, like our other messages.
std::string errnoText(int err);

// "what: reason" from an errno value, the reason in lower case (socket calls and their peers).
Error socketError(const std::string& what, int err);

// Binds and listens on a unix stream socket at path, mode 0666 from the moment it exists (the
// mode comes from the umask around bind: no chmod by path afterwards). Changes the process's
// umask for the moment of the bind, so call it before any other thread runs.
Result<UniqueFd> listenUnix(const std::string& path);

// The same for the file `name` in the directory open as dirFd: bound through
// /proc/self/fd/DIRFD/NAME, so that no path outside that directory is looked up again. label
// names the socket in messages.
Result<UniqueFd> listenUnixAt(int dirFd, const std::string& name, const std::string& label);

// Creates dir and its missing parents with mode 0755.
Status makeDirs(const std::string& dir);

// The directory part of path ("." when there is none).
std::string dirName(const std::string& path);

}  // namespace tarvik::helper

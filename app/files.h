// The user's configuration directory and the file operations of the store and the autostart entry.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "api/locale.h"
#include "common/error.h"

namespace tarvik::app {

// XDG_CONFIG_HOME when set and absolute, else HOME + "/.config"; none when neither applies.
std::optional<std::string> userConfigDir(const api::Getenv& env);

// The store's directory: the configuration directory joined with "tarvik", or the relative
// "tarvik" when there is no configuration directory.
std::string storeDirFor(const api::Getenv& env);

// Creates `dir` and its missing parents with `dirMode`, then replaces `dir/name` with `bytes`
// atomically: a temporary file created with `fileMode` in the same directory, then a rename.
// A crash leaves the old file or the new one, never half of one, and a file that was created
// earlier with wider modes is replaced, not reused.
Status writeFileAtomic(const std::string& dir, const std::string& name, std::string_view bytes,
                       mode_t fileMode, mode_t dirMode);

Status makeDirs(const std::string& dir, mode_t mode);

// The whole file, or the reason it could not be read.
Result<std::string> readFile(const std::string& path);

std::string joinPath(std::string_view a, std::string_view b);

// "open PATH: No such file or directory"
Error systemError(std::string_view op, const std::string& path, int err);

}  // namespace tarvik::app

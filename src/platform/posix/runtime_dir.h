// The per-user runtime folder that holds the files behind named mutexes, events and pipes, and the mapping
// of Windows object names to safe file names inside it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/sys_result.h"

namespace platform::posix {

// $XDG_RUNTIME_DIR/quillmere when XDG_RUNTIME_DIR names an absolute folder owned by this user, else
// /tmp/quillmere-<uid>. Created with mode 0700 when missing. A folder that is a symbolic link, belongs to
// another user or is open to others fails with ERROR_ACCESS_DENIED (5) under `call`: a name there could be
// squatted or spied on. The folder found is kept while the environment is unchanged (tests point
// XDG_RUNTIME_DIR at a folder of their own) and one lstat per call shows the same private folder of ours.
SysResult<std::filesystem::path> runtime_dir(std::string_view call);
// The same folder as text, without the parsing of a path.
SysResult<std::string> runtime_dir_text(std::string_view call);

// `prefix` + the name with every byte outside [A-Za-z0-9._-] written as %XX (a leading '.' too, so no name
// becomes "." or ".."). A result longer than 200 bytes keeps its first 180 and adds "~" and the FNV-1a
// hash of the whole name in 16 hex digits.
std::string safe_file_name(std::string_view prefix, std::string_view name);

}  // namespace platform::posix

// The elevated move of one collected file whose source or target lies under the public desktop: through the
// shell's file operation object with its elevation prompt, on a thread of its own with a single-threaded COM
// apartment. A progress sink refuses to move onto an existing target; whatever the shell reports, the move
// counts as done only when the file system shows the source gone and the target present.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace organizer {

// Moves `source` to `target` through the shell (the calling thread enters and leaves its own apartment), after
// both paths passed elevated_move_paths_confined. Texts in the UI language: the refusal of an unconfined path,
// the description of a failed apartment entry, "Move not completed, or the elevation prompt was cancelled: "
// and the description of the shell's failure code, or "Move not completed; the original file was kept".
base::Result<void> shell_move_thread(const std::filesystem::path& source, const std::filesystem::path& target);

// Whether a move from `source` to `target` stays where collected files belong: both paths absolute without
// "." or ".." components, the source existing and the target's folder existing, and each of them, made
// canonical (the target through its folder), inside the user's desktop, the public desktop or the data
// folder. A path or folder that cannot be made canonical is refused, never compared as written.
bool elevated_move_paths_confined(const std::filesystem::path& source, const std::filesystem::path& target);

// Whether the file system shows the move done: the source certainly gone (not found) and the target present.
// A source that cannot be queried (access denied, a sharing violation) may still be in place: not done.
bool shell_move_done(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace organizer

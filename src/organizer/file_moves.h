// Moving collected files back: the plain move (kernel32 MoveFileW without flags), the hand-off of public
// desktop moves to the shell's elevated file operation, the comparison keys of paths and the first free
// name for a restored file. Any thread; nothing here takes the restore lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace organizer {

using Path = std::filesystem::path;

// The elevated move of one file or folder through the shell's file operation object (elevation prompt on);
// an error text when the file did not move. Runs on a thread of its own that move_managed_file starts and
// waits for, so it may enter a COM apartment of its own.
using ElevatedMove = std::function<base::Result<void>(const Path& source, const Path& target)>;

// Replaces the elevated move, which is the shell's (shell_move_thread) unless replaced; an empty function
// removes it. While none is registered, a move under the public desktop fails with "系统文件操作不可用" / "The system file operation
// is unavailable" and its record stays for the next restore.
void set_elevated_move(ElevatedMove move);

// Moves `source` to `target`, never replacing an existing target. A move that is not move_paths_confined is
// refused with outside_roots_text and touches nothing. When either lies under the public desktop:
// an existing target fails with "目标已存在，原文件保留" / "The target already exists; the original file was
// kept", else the elevated move runs on a new thread and this waits for it ("系统文件操作线程异常" / "The
// system file operation thread panicked" when that thread ends by a fatal error). Otherwise the plain move:
// a rename, or for a file on another volume a streamed copy (into "<target>.yib-move", flushed, renamed
// without replacing) and the removal of the source; failures are the system's text. Texts in the UI language.
base::Result<void> move_managed_file(const Path& source, const Path& target);
// The same with the restore_roots the caller already holds (a pass takes them once).
base::Result<void> move_managed_file(const Path& source, const Path& target, const std::vector<Path>& roots);

// The text by which two paths are compared for the public-desktop test: the canonical form when the path
// resolves (else the path as given), invalid text replaced, "/" turned into "\", a leading "\\?\" and all
// trailing "\" removed, lower-cased (Unicode).
std::string organizer_path_key(const Path& path);

// Whether `path` is the public desktop folder (app::public_desktop_dir) or lies below it.
bool is_under_public_desktop(const Path& path);

// Component-wise equality: either separator counts, repeated separators and "." components are ignored,
// a drive letter is compared without regard to case, everything else exactly.
bool same_path(const Path& a, const Path& b);
// The text two paths share exactly when same_path holds for them (for lookups by path).
std::string same_path_key(const Path& path);

// Whether a path from the records may be used: a full path without ".." among its parts, so a restored
// file lands in the very folder its record names, and nothing relative to the working folder (or climbing
// out of a folder) is ever moved. The records file is outside input: it is checked, not trusted.
bool is_confined_record_path(const Path& path);

// The folders every restore move is confined to: the user's desktop, the public desktop and the data folder
// (which holds the organizer's collection), each resolved as resolve_for_confinement does; one that does
// not resolve is left out.
std::vector<Path> restore_roots();

// `path` with its links resolved: the deepest part of it that exists made canonical, the rest (which does
// not exist yet) appended as written. nullopt for a path that is not absolute, holds "." or ".." parts,
// or whose existing part cannot be made canonical.
std::optional<Path> resolve_for_confinement(const Path& path);

// Whether `path`, resolved as above, lies below one of `roots` (a root itself does not). A path that cannot
// be resolved is refused, never compared as written.
bool within_restore_roots(const Path& path, const std::vector<Path>& roots);

// Whether a move from `source` to `target` stays where collected files belong (both within_restore_roots).
bool move_paths_confined(const Path& source, const Path& target);

// The refusal of a move whose path lies outside those folders, in the UI language.
std::string outside_roots_text();

// The most numbered names tried for one file: a folder full of them must not keep a restore busy for ever.
inline constexpr std::uint64_t kMaxNumberedNames = 10'000;

// The first free path for `name` in `folder`: the name itself, else "<stem>（收纳恢复 n）.<ext>" for
// n = 1 ... kMaxNumberedNames (no extension for a name whose only dot leads it; an empty one for a name
// ending in a dot); nullopt when every one is taken.
std::optional<Path> unique_target_name(const Path& folder, std::string_view name);

// Unicode lower-casing of UTF-8 text (simple one-to-one mappings); invalid bytes are replaced first.
std::string unicode_lower(std::string_view utf8);

}  // namespace organizer

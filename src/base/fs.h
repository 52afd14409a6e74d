// Files and documents. Document writes follow one sequence: a temporary beside the document, written,
// flushed and closed, the previous document kept as a backup where the document has one, then a rename.
// After a killed process either the old or the new document is readable (the old one through its backup
// when the kill fell between the backup's rename and the document's); after a power cut too: the
// temporary is flushed before the rename and the folder after it, so an acknowledged write is on the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::fs {

using Path = std::filesystem::path;

// Paths and text. Text in this program is UTF-8. A Windows path is UTF-16, and the standard library's own
// narrow conversions there (a path made from a std::string or string_view, path.string()) go through the
// ANSI code page: every non-ASCII name comes out wrong, and a character the code page lacks throws. So every
// path made from text (an environment value, a stored record, a name built with non-ASCII words) and every
// path turned into text (a log line, a stored record, a command line) goes through these two; ASCII names
// may join a path directly. On POSIX a path is its bytes and both are plain copies.

// On Windows invalid UTF-8 becomes U+FFFD.
Path path_from_utf8(std::string_view utf8);
// On Windows a lone surrogate (which no UTF-8 can carry) becomes U+FFFD.
std::string path_utf8(const Path& path);

// An OS error: a kind word as the system's logs show it ("NotFound", "PermissionDenied", "AlreadyExists",
// "IsADirectory", "InvalidData", "FileTooLarge", "Other" ...), the OS error code and message.
struct IoError {
  std::string kind;
  int code = 0;
  std::string message;
  // "<message> (os error <code>)", or the message alone when there is no code.
  std::string text() const;
  bool not_found() const { return kind == "NotFound"; }
  bool already_exists() const { return kind == "AlreadyExists"; }
};

template <class T>
using IoResult = std::expected<T, IoError>;

IoError io_error_from_errno(int err);

// ---- plain file operations ----

// A folder is an error (kind "IsADirectory").
IoResult<std::string> read_file(const Path& path);
// Reads at most cap + 1 bytes, so a file that grows meanwhile cannot slip past: more than `cap` bytes is
// the error kind "FileTooLarge".
IoResult<std::string> read_file_capped(const Path& path, std::size_t cap);
// As read_file_capped, for a file whose last known bytes are `known`: nothing (std::nullopt) when it still
// holds exactly them, its bytes otherwise. The bytes are compared a slice at a time as they come in, so an
// unchanged file is never held in memory a second time.
IoResult<std::optional<std::string>> read_file_capped_unless_same(const Path& path, std::size_t cap,
                                                                  std::string_view known);
// Create or truncate, write, close.
IoResult<void> write_file(const Path& path, std::string_view bytes);
// Exclusive create: kind "AlreadyExists" when the file exists. `flush` also fsyncs before close. A failed
// write removes the file it created, so a retry can create it again.
IoResult<void> create_new_file(const Path& path, std::string_view bytes, bool flush = false);
// Open for append (creating), one write call, close. Others may read, write, rename and delete meanwhile.
IoResult<void> append_file(const Path& path, std::string_view bytes);
// An existing folder is success.
IoResult<void> create_dir_all(const Path& path);
IoResult<void> remove_file(const Path& path);
IoResult<void> rename_replace(const Path& from, const Path& to);
// Never replaces: kind "AlreadyExists" when `to` exists.
IoResult<void> rename_noreplace(const Path& from, const Path& to);
// Copies through a temporary beside `to` and a rename (replacing `to`); returns the number of bytes. Not
// flushed to disk.
IoResult<std::uint64_t> copy_file(const Path& from, const Path& to);
// Keeps the file at `from` under the new name `to` as well: a second name for the same file, or a flushed copy
// where the file system has none. Never replaces: kind "AlreadyExists" when `to` exists. A later rename over
// `from` leaves `to` with the bytes it holds now.
IoResult<void> keep_under_new_name(const Path& from, const Path& to);
// Hands the file's bytes to `sink` in order, in pieces of at most `piece` bytes, never holding the whole
// file. A read error after some pieces is still an error (the pieces already handed over stay handed).
IoResult<void> read_in_pieces(const Path& path, std::size_t piece, const std::function<void(std::string_view)>& sink);
// Writes `to` piece by piece: `fill` is called once with a writer and hands it the bytes in order. They go
// into a new temporary beside `to`, which is then closed and renamed over `to`; a failed write, or `fill`
// answering an error, removes the temporary and leaves `to` as it was. Answers the bytes written. Not
// flushed to disk.
using PieceWriter = std::function<IoResult<void>(std::string_view)>;
IoResult<std::uint64_t> write_in_pieces(const Path& to, const std::function<IoResult<void>(const PieceWriter&)>& fill);
IoResult<void> fsync_file(const Path& path);
// Takes every permission from the group and others (chmod to the owner's bits alone).
IoResult<void> restrict_to_owner(const Path& path);

struct Metadata {
  bool is_file = false;
  bool is_dir = false;
  std::uint64_t length = 0;
  std::int64_t modified_unix_ms = 0;
};
IoResult<Metadata> metadata(const Path& path);
bool exists(const Path& path);
bool is_file(const Path& path);
bool is_dir(const Path& path);

struct DirEntry {
  std::string name;  // lossy UTF-8
  Path path;
  std::int64_t modified_unix_ms = 0;
};
// A failing entry is skipped; a failing listing is the error.
IoResult<std::vector<DirEntry>> list_dir(const Path& path);

// Whether `a` and `b` are files holding the same bytes, at most `cap` of them; false when either cannot be
// read.
bool same_bytes(const Path& a, const Path& b, std::uint64_t cap);
// A file beside `file` whose name starts with `prefix` and that holds `file`'s bytes (at most `cap` of them):
// a copy of it kept earlier. A ".tmp" name, a copy still being made or cut short, never counts.
std::optional<Path> find_same_bytes(const Path& file, std::string_view prefix, std::uint64_t cap);

// ---- document writes ----

// Both backup modes keep the previous document as "<name>.bak" by renaming it there just before the new
// document is renamed in: it keeps its own file, so damage to the document (a disk error, an editor writing
// in place) never reaches the backup, whatever step a write was killed at, and no byte is copied. Between the
// two renames the document is missing and its readers turn to the backup, which then holds it; a kill there
// leaves the document that way until the next write. A rename that fails puts the previous document back
// (a flushed copy of the backup), so a failed write leaves both as they were. No previous document: no
// backup, and the old backup is kept. A writer that names the backup's temporary gets a flushed copy instead.
enum class BackupMode {
  None,           // temporary + rename
  RenameViaTemp,  // the previous document is kept as <name>.bak
  Copy,           // the same, or a copy through `backup_temp_path` (both names stay for their callers)
};

enum class WriteStep {
  CreateTemp,
  WriteTemp,
  FlushTemp,
  CloseTemp,
  VerifyTemp,
  Backup,
  Rename,
};
// "create_temp", "write_temp", "flush_temp", "close_temp", "verify_temp", "backup", "rename".
std::string_view write_step_name(WriteStep step);

struct WriteError {
  WriteStep step;
  IoError io;
  std::string text() const;  // "<step>: <io text>"
};

struct WriteOptions {
  BackupMode backup = BackupMode::None;
  // Rename without replacing: the write fails with AlreadyExists when the document exists (a backup mode
  // then keeps nothing).
  bool no_replace = false;
  // A failed backup step fails the write (true) or is reported in `backup_warning` and skipped (false).
  bool backup_required = true;
  // The temporary (and so the document) is created readable and writable by its owner only (mode 0600):
  // for secrets such as a signing key.
  bool owner_only = false;

  // For documents whose writer names its own temporaries: the temporary (created exclusively, so an
  // existing file of that name fails the write at create_temp) and, for the Copy mode, the backup's.
  std::optional<Path> temp_path;
  std::optional<Path> backup_temp_path;
  // The closed temporary is read back and compared with the bytes; a difference fails the write at
  // verify_temp with the kind "InvalidData" and code 0.
  bool verify = false;
  // Copy mode: the backup copy is flushed to disk before its rename.
  bool flush_backup = false;
  // The document's reader's own test of a file: whether a read would use it rather than turn to the
  // backup. With a backup mode the previous document becomes the backup only when this accepts it, so a
  // damaged document never replaces a good backup, whatever step the write then fails or is killed at;
  // refused, the backup in place stays, the write goes on and the outcome says so. Every document with a
  // backup passes its reader's test here (empty: every previous document is kept).
  std::function<bool(const Path& previous)> reader_uses;
  // Work of the caller's that runs while the temporary's bytes go to the disk: once they are written and
  // before the flush waits for them. It does not run when the write fails before that.
  std::function<void()> while_flushing;
};

struct WriteOutcome {
  std::optional<IoError> backup_warning;
  // The previous document was one its reader would not use: the write replaced it without keeping it as
  // the backup, and the backup in place (if any) stays.
  bool previous_refused = false;
};

// The temporary for `path`: "<name>.<pid>.tmp" in the same folder, so overlapping processes never share one.
// Writes of one path in this process take turns; a temporary of our name found at the start was left by a
// killed process with our id and is replaced.
Path temp_path_for(const Path& path);
Path backup_path_for(const Path& path);  // "<name>.bak"
// Removes the temporaries "<name>.<pid>.tmp" in `folder` whose process is gone (a writer killed between
// creating and renaming its temporary), and those a writer named with a stamp carrying its process id,
// "<name>.<unix ms>-<pid>-<counter>.tmp" and "<name>.<stamp>.bak.tmp"; returns how many. The first write_document of a path in a process
// does the same for that document's own temporaries. A document that such a writer left missing, killed
// between its backup's rename and its own, is first put back from "<name>.bak" (a flushed copy).
std::size_t remove_stale_temporaries(const Path& folder);

// Writes a document by the sequence above. On failure the temporary is removed and the document is as it
// was. Slow: a flush of the temporary and one of the folder.
std::expected<WriteOutcome, WriteError> write_document(const Path& path, std::string_view bytes,
                                                       const WriteOptions& options = {});

// Reads `path`; when it is missing, unreadable, over `cap` or `valid` refuses it, reads "<name>.bak" instead
// (an empty `valid` accepts all). When neither is usable the error is the main file's (NotFound means there
// is no document yet), or "InvalidData" when the main file was read and refused.
struct ReadOutcome {
  std::string bytes;
  bool from_backup = false;
  std::optional<IoError> main_error;  // why the main file was not used (absent when it was refused by `valid`)
};
IoResult<ReadOutcome> read_with_backup(const Path& path, std::size_t cap,
                                       const std::function<bool(std::string_view)>& valid);

// ---- test seam ----

// A failure armed for one step of the document writes of this process (on any thread): the write that is
// the (skip + 1)-th to reach `step`, counting only documents whose file name starts with `file_prefix`
// (every document when empty; a prefix with a "/" is matched against "<folder name>/<file name>"), fails there with `error`, or, with `kill`, the process ends there at once,
// as a kill would end it. It fails `times` such writes (after the skipped ones) and is then spent; with -1 it
// fails every one until it is cleared, as a file held by another program or a full disk would.
struct WriteInjection {
  WriteStep step = WriteStep::CreateTemp;
  int skip = 0;
  std::string file_prefix;
  bool kill = false;
  IoError error{"Other", 5, "injected failure"};
  int times = 1;
};
// nullopt clears it.
void inject_write_for_testing(std::optional<WriteInjection> injection);
// Whether an injection is still armed: it has not fired yet, or not as often as it was armed to.
bool write_injection_pending_for_testing();
// The next document write fails at `step` with `error`, once. nullopt clears it.
void fail_next_write_for_testing(std::optional<WriteStep> step, IoError error = {"Other", 5, "injected failure"});
// The step of a write_step_name.
std::optional<WriteStep> write_step_from_name(std::string_view name);

}  // namespace base::fs

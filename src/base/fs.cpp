#include "base/fs.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "base/fs_os.h"
#include "base/once.h"

namespace base::fs {
namespace {

std::unexpected<IoError> too_large(std::size_t cap) {
  return std::unexpected(IoError{"FileTooLarge", 0, "file is larger than " + std::to_string(cap) + " bytes"});
}

// Creates `tmp` exclusively. A temporary of our own name that already exists was left by a killed process
// that had our process id (writes of one path in this process are serialized, see path_lock), so it is
// removed and the create tried once more.
IoResult<os::File> create_temp(const Path& tmp, bool owner_only = false) {
  auto f = os::open_for_write(tmp, os::OpenMode::CreateNew, owner_only);
  if (!f && f.error().already_exists() && os::remove(tmp)) f = os::open_for_write(tmp, os::OpenMode::CreateNew, owner_only);
  return f;
}

// Writers of one target path in this process take turns, so their temporaries (named by process id) never
// meet. Striped: unrelated paths rarely share a lock, and a write holds its stripe only for its own I/O.
std::mutex& path_lock(const Path& path) {
  static NoDestructor<std::array<std::mutex, 64>> locks;
  return (*locks)[std::hash<Path::string_type>{}(path.native()) % 64];
}

IoResult<std::uint64_t> copy_via_temp(const Path& from, const Path& tmp, const Path& to, bool flush = false,
                                      bool exclusive = false);

// Puts the previous document back under its name after the new one could not take it: a flushed copy of
// the backup, so the backup stays as it was and the two never share a file. When no copy can be made the
// backup itself is moved back.
void put_back_previous(const Path& path, const Path& bak) {
  if (copy_via_temp(bak, temp_path_for(bak), path, /*flush=*/true)) return;
  (void)os::rename_noreplace(bak, path);
}

// The process id in a temporary's name "<prefix><pid>.tmp", or 0 when `name` is not one.
long temp_owner(std::string_view name, std::string_view prefix) {
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.starts_with(prefix) || !name.ends_with(kSuffix)) return 0;
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
  if (digits.empty() || digits.size() > 10) return 0;
  long pid = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// The process id in a write stamp "<unix ms>-<pid>-<counter>" (three runs of digits), or 0 when `stamp` is
// not one.
long stamp_owner(std::string_view stamp) {
  const auto first = stamp.find('-');
  const auto second = first == std::string_view::npos ? first : stamp.find('-', first + 1);
  if (second == std::string_view::npos) return 0;
  const auto digits = [](std::string_view run) {
    return !run.empty() && run.size() <= 20 && run.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const std::string_view pid = stamp.substr(first + 1, second - first - 1);
  if (!digits(stamp.substr(0, first)) || !digits(stamp.substr(second + 1)) || !digits(pid) || pid.size() > 10) {
    return 0;
  }
  long out = 0;
  for (const char c : pid) out = out * 10 + (c - '0');
  return out;
}

// A temporary may be removed only when the process that named it is gone. A live process, or one we may
// not signal, keeps its file: a reused id only delays the clean-up.
bool owner_gone(long pid) {
  if (pid <= 0 || pid == os::current_pid() || pid > 0x7fffffffL) return false;
  return os::process_gone(pid);
}

// Removes in `folder` the temporaries whose owner is gone and whose name `matches` accepts; `before_removal`
// sees each of them first.
template <class Match, class BeforeRemoval>
std::size_t sweep_temporaries(const Path& folder, const Match& matches, const BeforeRemoval& before_removal) {
  auto entries = os::list_dir(folder);
  if (!entries) return 0;
  std::size_t removed = 0;
  for (const DirEntry& e : *entries) {
    const long pid = matches(e.name);
    if (pid == 0 || !owner_gone(pid)) continue;
    before_removal(e);
    if (os::remove(e.path)) ++removed;
  }
  return removed;
}

// The document of a temporary named "<document>.<pid>.tmp" (the id the last dotted part before ".tmp"), and
// that id; 0 when `name` is not one.
long plain_temp_owner(std::string_view name, std::string_view* document = nullptr) {
  if (!name.ends_with(".tmp")) return 0;
  const std::string_view stem = name.substr(0, name.size() - 4);
  const auto dot = stem.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return 0;
  if (document) *document = name.substr(0, dot);
  return temp_owner(name, name.substr(0, dot + 1));
}

// The first write of a document in this process clears the temporaries that killed writers left of it
// (its own and its backup's); later writes need not look again.
void sweep_document_temporaries_once(const Path& path) {
  static NoDestructor<std::mutex> lock;
  static NoDestructor<std::set<Path::string_type>> swept;
  {
    std::lock_guard guard(*lock);
    if (!swept->insert(path.native()).second) return;
  }
  const std::string name = base::fs::path_utf8(path.filename());
  const std::string own = name + ".";
  const std::string bak = name + ".bak.";
  sweep_temporaries(
      path.parent_path().empty() ? Path(".") : path.parent_path(),
      [&](std::string_view entry) {
        if (const long pid = temp_owner(entry, bak)) return pid;
        return temp_owner(entry, own);
      },
      [](const DirEntry&) {});
}

// Copies the rest of `src` into `dst`, in pieces; returns the number of bytes.
IoResult<std::uint64_t> copy_contents(os::File& src, os::File& dst) {
  std::uint64_t total = 0;
  std::string chunk;
  for (;;) {
    chunk.clear();
    if (auto r = src.read_up_to(chunk, 256 * 1024); !r) return std::unexpected(r.error());
    if (chunk.empty()) return total;
    if (auto w = dst.write_all(chunk); !w) return std::unexpected(w.error());
    total += chunk.size();
  }
}

// Copies `from` into the new file `tmp`, then renames it over `to`. `tmp` is removed on failure. With
// `exclusive` an existing `tmp` fails the copy instead of being replaced.
IoResult<std::uint64_t> copy_via_temp(const Path& from, const Path& tmp, const Path& to, bool flush,
                                      bool exclusive) {
  auto src = os::open_for_read(from, nullptr);
  if (!src) return std::unexpected(src.error());
  auto dst = exclusive ? os::open_for_write(tmp, os::OpenMode::CreateNew) : create_temp(tmp);
  if (!dst) return std::unexpected(dst.error());
  std::uint64_t total = 0;
  auto result = [&]() -> IoResult<void> {
    auto copied = copy_contents(*src, *dst);
    if (!copied) return std::unexpected(copied.error());
    total = *copied;
    if (flush) {
      if (auto fl = dst->flush(); !fl) return fl;
    }
    if (auto c = dst->close(); !c) return c;
    return os::rename_replace(tmp, to);
  }();
  if (!result) {
    *dst = os::File();  // Windows removes no file that is still open
    (void)os::remove(tmp);
    return std::unexpected(result.error());
  }
  return total;
}

struct Injection {
  std::mutex mu;
  std::optional<WriteInjection> armed;
};

Injection& injection() {
  static NoDestructor<Injection> inj;
  return *inj;
}

// The injected failure for `step` of a write of `path`, consumed; nullopt when none is armed for it (or it
// still lets writes pass). An armed kill ends the process here.
std::optional<IoError> take_injected(WriteStep step, const Path& path) {
  Injection& inj = injection();
  std::lock_guard lock(inj.mu);
  if (!inj.armed || inj.armed->step != step) return std::nullopt;
  if (!inj.armed->file_prefix.empty()) {
    // A prefix with a folder ("display-transfer/save.json") names the file's folder too.
    const bool with_folder = inj.armed->file_prefix.find('/') != std::string::npos;
    const std::string name = with_folder ? path_utf8(path.parent_path().filename()) + "/" + path_utf8(path.filename())
                                         : path_utf8(path.filename());
    if (!name.starts_with(inj.armed->file_prefix)) return std::nullopt;
  }
  if (inj.armed->skip > 0) {
    --inj.armed->skip;
    return std::nullopt;
  }
  // As abrupt as a kill: no buffers flushed, no destructors, whatever the files hold stays.
  if (inj.armed->kill) std::_Exit(137);
  IoError error = inj.armed->error;
  if (inj.armed->times > 0 && --inj.armed->times == 0) inj.armed.reset();
  return error;
}

}  // namespace

std::string IoError::text() const {
  if (code == 0) return message;
  return message + " (os error " + std::to_string(code) + ")";
}

// ---- plain file operations ----

IoResult<std::string> read_file(const Path& path) {
  std::uint64_t size = 0;
  auto f = os::open_for_read(path, &size);
  if (!f) return std::unexpected(f.error());
  std::string out;
  out.reserve(size + 1);  // the read looks one byte past the size
  if (auto r = f->read_up_to(out, SIZE_MAX, size); !r) return std::unexpected(r.error());
  return out;
}

IoResult<std::string> read_file_capped(const Path& path, std::size_t cap) {
  std::uint64_t size = 0;
  auto f = os::open_for_read(path, &size);
  if (!f) return std::unexpected(f.error());
  if (size > cap) return too_large(cap);
  std::string out;
  out.reserve(size + 1);  // the read looks one byte past the size
  // The size may change between the size query and the reads: read one byte past the cap to see it.
  const std::size_t limit = cap == SIZE_MAX ? cap : cap + 1;
  if (auto r = f->read_up_to(out, limit, size); !r) return std::unexpected(r.error());
  if (out.size() > cap) return too_large(cap);
  return out;
}

IoResult<std::optional<std::string>> read_file_capped_unless_same(const Path& path, std::size_t cap,
                                                                  std::string_view known) {
  std::uint64_t size = 0;
  auto f = os::open_for_read(path, &size);
  if (!f) return std::unexpected(f.error());
  if (size > cap) return too_large(cap);
  const std::size_t limit = cap == SIZE_MAX ? cap : cap + 1;
  std::string out;
  if (size == known.size()) {
    // A slice small enough to stay in the processor's cache while it is compared.
    constexpr std::size_t kSlice = 64 * 1024;
    std::string slice;
    slice.reserve(kSlice);
    for (std::size_t at = 0;;) {
      const std::size_t left = known.size() - at;
      const std::size_t want = std::min(kSlice, left + 1);  // one byte past the known end: a file that grew shows
      slice.clear();
      if (auto r = f->read_up_to(slice, want, left); !r) return std::unexpected(r.error());
      if (slice.size() > left || known.substr(at, slice.size()) != slice) {
        // Changed: what came before this slice was the known bytes, and the rest is read on.
        out.reserve(size + 1);
        out.append(known.substr(0, at)).append(slice);
        break;
      }
      at += slice.size();
      if (slice.size() < want) {
        if (at == known.size()) return std::nullopt;
        return std::string(known.substr(0, at));  // shorter than it was: it ends here
      }
    }
  } else {
    out.reserve(size + 1);  // the read looks one byte past the size
  }
  if (auto r = f->read_up_to(out, limit, size); !r) return std::unexpected(r.error());
  if (out.size() > cap) return too_large(cap);
  return out;
}

IoResult<void> write_file(const Path& path, std::string_view bytes) {
  auto f = os::open_for_write(path, os::OpenMode::Truncate);
  if (!f) return std::unexpected(f.error());
  if (auto w = f->write_all(bytes); !w) return w;
  return f->close();
}

IoResult<void> create_new_file(const Path& path, std::string_view bytes, bool flush) {
  auto f = os::open_for_write(path, os::OpenMode::CreateNew);
  if (!f) return std::unexpected(f.error());
  auto result = [&]() -> IoResult<void> {
    if (auto w = f->write_all(bytes); !w) return w;
    if (flush) {
      if (auto fl = f->flush(); !fl) return fl;
    }
    return f->close();
  }();
  // We created it: a half-written file would pass for a complete one, and block the next try.
  if (!result) {
    *f = os::File();  // Windows removes no file that is still open
    (void)os::remove(path);
  }
  return result;
}

IoResult<void> append_file(const Path& path, std::string_view bytes) {
  auto f = os::open_for_write(path, os::OpenMode::Append);
  if (!f) return std::unexpected(f.error());
  if (auto w = f->write_all(bytes); !w) return w;
  return f->close();
}

IoResult<void> create_dir_all(const Path& path) { return os::create_dir_all(path); }
IoResult<void> remove_file(const Path& path) { return os::remove(path); }
IoResult<void> rename_replace(const Path& from, const Path& to) { return os::rename_replace(from, to); }
IoResult<void> rename_noreplace(const Path& from, const Path& to) { return os::rename_noreplace(from, to); }

IoResult<std::uint64_t> copy_file(const Path& from, const Path& to) {
  std::lock_guard lock(path_lock(to));
  return copy_via_temp(from, temp_path_for(to), to);
}

IoResult<void> keep_under_new_name(const Path& from, const Path& to) {
  auto kept = os::hard_link(from, to);
  if (!kept && os::no_hard_links(kept.error())) {
    kept = [&]() -> IoResult<void> {
      auto src = os::open_for_read(from, nullptr);
      if (!src) return std::unexpected(src.error());
      auto dst = os::open_for_write(to, os::OpenMode::CreateNew);
      if (!dst) return std::unexpected(dst.error());
      auto copied = [&]() -> IoResult<void> {
        if (auto c = copy_contents(*src, *dst); !c) return std::unexpected(c.error());
        if (auto fl = dst->flush(); !fl) return fl;
        return dst->close();
      }();
      if (!copied) {
        *dst = os::File();  // Windows removes no file that is still open
        (void)os::remove(to);  // a cut copy would pass for the whole file
      }
      return copied;
    }();
  }
  if (kept) (void)os::flush_folder(to.parent_path());
  return kept;
}

IoResult<void> read_in_pieces(const Path& path, std::size_t piece, const std::function<void(std::string_view)>& sink) {
  auto f = os::open_for_read(path, nullptr);
  if (!f) return std::unexpected(f.error());
  std::string chunk;
  for (;;) {
    chunk.clear();
    if (auto r = f->read_up_to(chunk, std::max<std::size_t>(piece, 1)); !r) return r;
    if (chunk.empty()) return {};
    sink(chunk);
  }
}

IoResult<std::uint64_t> write_in_pieces(const Path& to, const std::function<IoResult<void>(const PieceWriter&)>& fill) {
  std::lock_guard lock(path_lock(to));
  const Path tmp = temp_path_for(to);
  auto dst = create_temp(tmp);
  if (!dst) return std::unexpected(dst.error());
  std::uint64_t total = 0;
  const PieceWriter write = [&](std::string_view bytes) -> IoResult<void> {
    if (auto w = dst->write_all(bytes); !w) return w;
    total += bytes.size();
    return {};
  };
  auto result = [&]() -> IoResult<void> {
    if (auto filled = fill(write); !filled) return filled;
    if (auto c = dst->close(); !c) return c;
    return os::rename_replace(tmp, to);
  }();
  if (!result) {
    *dst = os::File();  // Windows removes no file that is still open
    (void)os::remove(tmp);
    return std::unexpected(result.error());
  }
  return total;
}

IoResult<void> fsync_file(const Path& path) {
  auto f = os::open_for_read(path, nullptr);
  if (!f) return std::unexpected(f.error());
  if (auto fl = f->flush(); !fl) return fl;
  return f->close();
}

IoResult<void> restrict_to_owner(const Path& path) { return os::restrict_to_owner(path); }
IoResult<Metadata> metadata(const Path& path) { return os::metadata(path); }

bool exists(const Path& path) { return metadata(path).has_value(); }

bool is_file(const Path& path) {
  auto m = metadata(path);
  return m && m->is_file;
}

bool is_dir(const Path& path) {
  auto m = metadata(path);
  return m && m->is_dir;
}

IoResult<std::vector<DirEntry>> list_dir(const Path& path) { return os::list_dir(path); }

namespace {
// The bytes of `file` when it is a file of at most `cap` bytes.
std::optional<std::string> bytes_within(const Path& file, std::uint64_t cap) {
  auto meta = metadata(file);
  if (!meta || !meta->is_file || meta->length > cap) return std::nullopt;
  auto bytes = read_file_capped(file, static_cast<std::size_t>(meta->length));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Whether `other` is a file holding exactly `bytes`.
bool holds_bytes(const Path& other, std::string_view bytes) {
  auto meta = metadata(other);
  if (!meta || !meta->is_file || meta->length != bytes.size()) return false;
  auto changed = read_file_capped_unless_same(other, bytes.size(), bytes);
  return changed && !*changed;
}
}  // namespace

bool same_bytes(const Path& a, const Path& b, std::uint64_t cap) {
  const auto bytes = bytes_within(a, cap);
  return bytes && holds_bytes(b, *bytes);
}

std::optional<Path> find_same_bytes(const Path& file, std::string_view prefix, std::uint64_t cap) {
  auto listing = list_dir(file.parent_path());
  if (!listing) return std::nullopt;
  std::optional<std::string> bytes;
  for (const DirEntry& e : *listing) {
    if (!e.name.starts_with(prefix) || e.name.ends_with(".tmp")) continue;
    // Read only once a name is a candidate: most folders hold none.
    if (!bytes) {
      bytes = bytes_within(file, cap);
      if (!bytes) return std::nullopt;
    }
    if (holds_bytes(e.path, *bytes)) return e.path;
  }
  return std::nullopt;
}

// ---- document writes ----

std::string_view write_step_name(WriteStep step) {
  switch (step) {
    case WriteStep::CreateTemp: return "create_temp";
    case WriteStep::WriteTemp: return "write_temp";
    case WriteStep::FlushTemp: return "flush_temp";
    case WriteStep::CloseTemp: return "close_temp";
    case WriteStep::VerifyTemp: return "verify_temp";
    case WriteStep::Backup: return "backup";
    case WriteStep::Rename: return "rename";
  }
  return "unknown";
}

std::string WriteError::text() const { return std::string(write_step_name(step)) + ": " + io.text(); }

Path temp_path_for(const Path& path) {
  Path tmp = path;
  tmp += "." + std::to_string(os::current_pid()) + ".tmp";
  return tmp;
}

std::size_t remove_stale_temporaries(const Path& folder) {
  const auto matches = [](std::string_view name) -> long {
    if (const long pid = plain_temp_owner(name)) return pid;
    // "<document>.<stamp>.tmp" and "<document>.<stamp>.bak.tmp", the stamp "<unix ms>-<pid>-<counter>".
    if (!name.ends_with(".tmp")) return 0;
    std::string_view stem = name.substr(0, name.size() - 4);
    if (stem.ends_with(".bak")) stem.remove_suffix(4);
    const auto dot = stem.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return 0;
    return stamp_owner(stem.substr(dot + 1));
  };
  // A writer killed between its backup's rename and its own left its document under the backup's name
  // alone: the document is put back before its temporary goes, so it is there again as the kill found it.
  const auto put_back = [](const DirEntry& e) {
    std::string_view document;
    if (!plain_temp_owner(e.name, &document)) return;
    const Path path = e.path.parent_path() / path_from_utf8(document);
    const Path bak = backup_path_for(path);
    if (!base::fs::exists(path) && base::fs::is_file(bak)) put_back_previous(path, bak);
  };
  return sweep_temporaries(folder, matches, put_back);
}

Path backup_path_for(const Path& path) {
  Path bak = path;
  bak += ".bak";
  return bak;
}

std::expected<WriteOutcome, WriteError> write_document(const Path& path, std::string_view bytes,
                                                       const WriteOptions& options) {
  std::lock_guard lock(path_lock(path));
  sweep_document_temporaries_once(path);
  const Path tmp = options.temp_path.value_or(temp_path_for(path));
  WriteOutcome outcome;
  bool temp_exists = false;

  // Runs one step: an armed injection for it wins over the real operation.
  const auto step = [&](WriteStep s, const auto& op) -> std::optional<WriteError> {
    std::optional<IoError> error = take_injected(s, path);
    if (!error) {
      if (auto r = op(); !r) error = r.error();
    }
    if (!error) return std::nullopt;
    return WriteError{s, *error};
  };
  os::File fd;
  const auto drop_temp = [&] {
    fd = os::File();  // Windows removes no file that is still open
    if (temp_exists) (void)os::remove(tmp);
  };
  const auto abandon = [&](WriteError e) -> std::unexpected<WriteError> {
    drop_temp();
    return std::unexpected(std::move(e));
  };

  if (auto e = step(WriteStep::CreateTemp, [&]() -> IoResult<void> {
        auto created = options.temp_path ? os::open_for_write(tmp, os::OpenMode::CreateNew, options.owner_only)
                                         : create_temp(tmp, options.owner_only);
        if (!created) return std::unexpected(created.error());
        temp_exists = true;
        fd = std::move(*created);
        return {};
      })) {
    return abandon(*e);
  }
  if (auto e = step(WriteStep::WriteTemp, [&] { return fd.write_all(bytes); })) return abandon(*e);
  if (options.while_flushing) {
    fd.start_flush();
    try {
      options.while_flushing();
    } catch (...) {
      drop_temp();  // the document stays as it was, as after a failed step
      throw;
    }
  }
  if (auto e = step(WriteStep::FlushTemp, [&] { return fd.flush(); })) return abandon(*e);
  if (auto e = step(WriteStep::CloseTemp, [&] { return fd.close(); })) return abandon(*e);
  if (options.verify) {
    if (auto e = step(WriteStep::VerifyTemp, [&]() -> IoResult<void> {
          auto back = read_file_capped_unless_same(tmp, bytes.size(), bytes);
          if (!back && back.error().kind != "FileTooLarge") return std::unexpected(back.error());
          if (!back || *back) {
            return std::unexpected(IoError{"InvalidData", 0, "the temporary did not read back as written"});
          }
          return {};
        })) {
      return abandon(*e);
    }
  }

  // Whether the backup step moved the previous document to the backup's name: the document's name is then
  // free until the rename below, and a rename that fails puts the previous document back.
  bool previous_moved = false;
  if (options.backup != BackupMode::None) {
    const Path bak = backup_path_for(path);
    if (auto e = step(WriteStep::Backup, [&]() -> IoResult<void> {
          // A damaged document is never worth more than the backup it would push out.
          if (options.reader_uses && fs::exists(path) && !options.reader_uses(path)) {
            outcome.previous_refused = true;
            return {};
          }
          // A writer that names the backup's temporary gets a flushed copy through it.
          if (options.backup_temp_path) {
            auto copied = copy_via_temp(path, *options.backup_temp_path, bak, options.flush_backup, true);
            if (!copied && !copied.error().not_found()) return std::unexpected(copied.error());
            return {};
          }
          // The document must stay where it is for the rename to refuse it.
          if (options.no_replace) return {};
          auto moved = os::rename_replace(path, bak);
          if (!moved && !moved.error().not_found()) return moved;
          previous_moved = moved.has_value();
          return {};  // no previous document: nothing to keep
        })) {
      if (options.backup_required) return abandon(*e);
      outcome.backup_warning = e->io;
    }
  }

  if (auto e = step(WriteStep::Rename, [&] {
        return options.no_replace ? rename_noreplace(tmp, path) : rename_replace(tmp, path);
      })) {
    if (previous_moved) put_back_previous(path, backup_path_for(path));
    return abandon(*e);
  }
  // The rename is only durable once the folder's entry is on the disk: an acknowledged write must survive
  // a power cut. A folder that cannot be flushed (some file systems refuse) leaves the write done.
  (void)os::flush_folder(path.parent_path());
  return outcome;
}

IoResult<ReadOutcome> read_with_backup(const Path& path, std::size_t cap,
                                       const std::function<bool(std::string_view)>& valid) {
  const auto accepted = [&](const std::string& bytes) { return !valid || valid(bytes); };
  ReadOutcome out;
  auto main = read_file_capped(path, cap);
  if (main && accepted(*main)) {
    out.bytes = std::move(*main);
    return out;
  }
  if (!main) out.main_error = main.error();
  auto bak = read_file_capped(backup_path_for(path), cap);
  if (bak && accepted(*bak)) {
    out.bytes = std::move(*bak);
    out.from_backup = true;
    return out;
  }
  // Neither is usable: the main file's reason is the one callers act on (NotFound means a fresh start).
  if (out.main_error) return std::unexpected(*out.main_error);
  return std::unexpected(IoError{"InvalidData", 0, "the document and its backup are not valid"});
}

// ---- test seam ----

void inject_write_for_testing(std::optional<WriteInjection> injection_to_arm) {
  Injection& inj = injection();
  std::lock_guard lock(inj.mu);
  inj.armed = std::move(injection_to_arm);
}

bool write_injection_pending_for_testing() {
  Injection& inj = injection();
  std::lock_guard lock(inj.mu);
  return inj.armed.has_value();
}

void fail_next_write_for_testing(std::optional<WriteStep> step, IoError error) {
  if (!step) return inject_write_for_testing(std::nullopt);
  inject_write_for_testing(WriteInjection{.step = *step, .error = std::move(error)});
}

std::optional<WriteStep> write_step_from_name(std::string_view name) {
  for (const WriteStep step : {WriteStep::CreateTemp, WriteStep::WriteTemp, WriteStep::FlushTemp, WriteStep::CloseTemp,
                               WriteStep::VerifyTemp, WriteStep::Backup, WriteStep::Rename}) {
    if (write_step_name(step) == name) return step;
  }
  return std::nullopt;
}

}  // namespace base::fs

/*
 * Keeps a one-word marker file in the data folder that records whether upgrade notes are still
 * owed, and runs the --diag polling loop. create_upgrade_notes_marker writes "pending" or "fresh"
 * once, at a start that finds no marker; upgrade_notes_pending reads it back;
 * mark_upgrade_notes_done replaces it with "done" through a flushed temporary and a rename;
 * remove_upgrade_notes_temporaries clears temporaries a dead process left behind.
 */
#include "update/upgrade_notes.h"

#include <array>
#include <cstdio>

#include "core/attach_log.h"
#include "platform/clock.h"

namespace update {
namespace stdfs = std::filesystem;

bool upgrade_notes_pending(const stdfs::path& data_dir) {
  // A failed read gives no value, so the marker counts as not pending; "fresh", "done" or any
  // other content also answers false.
  auto bytes = base::fs::read_file_capped(data_dir / kUpgradeNotesMarker, 64);
  return bytes && *bytes == "pending";
}

base::fs::IoResult<void> mark_upgrade_notes_done(const stdfs::path& data_dir) {
  const stdfs::path tmp = data_dir / kUpgradeNotesTemp;
  // If the write or the flush fails, the temporary can stay behind; a later
  // remove_upgrade_notes_temporaries clears it.
  if (auto w = base::fs::write_file(tmp, "done"); !w) return w;
  if (auto f = base::fs::fsync_file(tmp); !f) return f;
  return base::fs::rename_replace(tmp, data_dir / kUpgradeNotesMarker);
}

std::size_t remove_upgrade_notes_temporaries(const stdfs::path& data_dir) {
  auto entries = base::fs::list_dir(data_dir);
  if (!entries) return 0;
  std::size_t removed = 0;
  for (const base::fs::DirEntry& e : *entries) {
    const std::string_view name = e.name;
    // The marker itself ends in ".state", so it never matches and is never removed here.
    if (!name.starts_with("upgrade-notes-") || !name.ends_with(".tmp")) continue;
    // A directory matching the pattern is skipped, and a file that fails to be removed is not
    // counted.
    if (base::fs::is_file(e.path) && base::fs::remove_file(e.path)) ++removed;
  }
  return removed;
}

namespace {

// Whether `path` exists; an error other than "not found" is an error, not a "no".
base::fs::IoResult<bool> try_exists(const stdfs::path& path) {
  auto m = base::fs::metadata(path);
  if (m) return true;
  if (m.error().not_found()) return false;
  return std::unexpected(m.error());
}

void prepare_failed(const base::fs::IoError& e) { app::attach_log("upgrade_notes prepare_failed " + e.text()); }

}  // namespace

std::string create_upgrade_notes_marker(const stdfs::path& data_dir) {
  const stdfs::path marker = data_dir / kUpgradeNotesMarker;
  auto present = try_exists(marker);
  if (!present) {
    prepare_failed(present.error());
    return {};
  }
  // The marker already exists: nothing is written and "" is returned.
  if (*present) return {};
  static constexpr std::array<std::string_view, 5> kEvidence{"store.json", "save.json", "settings.v2.json",
                                                              "first-run-ask.json", "first-run-ask.done"};
  bool existing_user = false;
  // Because every test runs, an error on a later file fails the preparation even after an earlier
  // hit.
  for (auto name : kEvidence) {  // every file is tested, also after a hit
    auto found = try_exists(data_dir / name);
    if (!found) {
      prepare_failed(found.error());
      return {};
    }
    existing_user = existing_user || *found;
  }
  // The folder is created only after the tests, so on a first-ever start each test answers not
  // found and the marker says "fresh".
  if (auto made = base::fs::create_dir_all(data_dir); !made) {
    prepare_failed(made.error());
    return {};
  }
  const std::string word = existing_user ? "pending" : "fresh";
  // Exclusive create: a marker written meanwhile by another start is never overwritten, and that race is
  // no failure worth a line.
  if (auto created = base::fs::create_new_file(marker, word, /*flush=*/true); !created) {
    if (!created.error().already_exists()) prepare_failed(created.error());
    return {};
  }
  return word;
}

void diag_mode_thread(const std::function<void(std::string_view)>& eval_in_wallpaper) {
  // The first snapshot request comes 2.5 s after start, then one per second with no stop
  // condition.
  platform::clock::sleep_ms(2500);
  std::fputs("[yib] --diag 已开启:诊断快照写到 .quillmere\\diag.log\n", stdout);
  std::fflush(stdout);
  for (;;) {
    eval_in_wallpaper(kDiagScript);
    platform::clock::sleep_ms(1000);
  }
}

}  // namespace update

// The records of the files the retired desktop organizer collected: "organizer-files.json" in the data
// folder, one record per collected file in the order of collecting. The file only shrinks; every change
// is written whole through a temporary of the writing process and a rename.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace organizer {

struct ManagedFile {
  std::filesystem::path origin;  // where the file lay before it was collected; the place it goes back to
  std::filesystem::path stored;  // where the collected file lies now
  json::Value item;              // the organizer's own description, opaque; written back as read
  // The stored path before a rename that may not have finished; the reader settles and clears it.
  std::optional<std::filesystem::path> previous;
};

inline constexpr std::string_view kRecordsFileName = "organizer-files.json";

// The data folder (app::data_dir, with its error texts) joined with "organizer-files.json"; not created.
base::Result<std::filesystem::path> organizer_records_path();

// The records in `text`, or a description of the fault (no language prefix). Accepts objects with the
// members origin, stored, item and optional previous (string or null) in any order, others ignored, or
// arrays [origin, stored, item(, previous)]. An empty text, a byte-order mark, a top level other than an
// array, a missing or repeated member, a wrong type, more than four elements or trailing text is a fault.
base::Result<std::vector<ManagedFile>> parse_organizer_records(std::string_view text);

// The compact records text: objects with origin, stored, item, previous (null when absent) in that order,
// item written with sorted members; "[]" for none. Fails with "path contains invalid UTF-8 characters".
base::Result<std::string> format_organizer_records(const std::vector<ManagedFile>& records);
base::Result<std::string> format_organizer_records_of(const std::vector<const ManagedFile*>& records);

// The records as read, and the records whose unfinished rename could not be settled: their index in
// `records` with the move's failure text. Those keep `previous`; the restore pass fails each alone (one
// whose file is gone from both places counts as restored once the file is back at its origin).
struct RecordsRead {
  std::vector<ManagedFile> records;
  std::vector<std::pair<std::size_t, std::string>> unsettled;
};

// Reads the records (none when the file does not exist) and settles unfinished renames: for each record with
// `previous`, the file is moved from there to `stored` when `stored` does not exist yet, and when a rename
// was settled the list is written back. A name taken at both places, or a move that fails (the file gone
// from both places, say), leaves that record's `previous` as it is and is listed in `unsettled`; the other
// records are read on. A record whose `previous` or `stored` is not a confined path
// (is_confined_record_path, within_restore_roots) keeps its `previous` unsettled too, for the restore pass
// to fail. Damaged text fails with "收纳记录损坏，未移动任何文件：" / "Organizer records are damaged; no files
// were moved: " and the description. May move files and write the file, so the caller holds the restore
// lock.
base::Result<RecordsRead> read_organizer_records_settling(const std::filesystem::path& path);
// The same, only the records.
base::Result<std::vector<ManagedFile>> read_organizer_records(const std::filesystem::path& path);

// Creates the folder, writes "<name>.tmp" beside `path`, flushes it and renames it over `path`. Failures
// are the system's text (or the invalid-path text); the temporary is then left in place.
base::Result<void> write_organizer_records(const std::filesystem::path& path, const std::vector<ManagedFile>& records);
base::Result<void> write_organizer_records_of(const std::filesystem::path& path,
                                              const std::vector<const ManagedFile*>& records);

}  // namespace organizer

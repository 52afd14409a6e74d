/*
 * Reads, checks and writes the organizer's records file, and finishes renames that were left half
 * done. parse_organizer_records parses the JSON text and turns each top-level element into a
 * ManagedFile through record_from. When the parser reports a repeated record field, a second walk
 * over the raw text finds the record that repeats it. format_organizer_records_of and
 * write_organizer_records_of turn the records back into objects of four members.
 * read_organizer_records_settling parses the file, moves each pending file from `previous` to
 * `stored`, and writes the list back once any record was settled.
 */
#include "organizer/records.h"

#include <algorithm>
#include <set>
#include <variant>

#include "core/data_dir.h"
#include "core/ui_lang.h"
#include "base/fs.h"
#include "base/text.h"
#include "organizer/file_moves.h"
#include "organizer/ui_text.h"

namespace organizer {

namespace {

namespace fs = base::fs;
using Path = std::filesystem::path;

// The four members a record may have; a name repeated inside a record is a fault only when it is
// one of these.
constexpr std::string_view kFields[] = {"origin", "stored", "item", "previous"};

bool is_field(std::string_view name) { return std::ranges::find(kFields, name) != std::end(kFields); }

// Indices count from zero: record_fault(2, "fewer than 3 elements") gives "record 2: fewer than 3
// elements".
std::string record_fault(std::size_t index, std::string_view what) {
  return "record " + std::to_string(index) + ": " + std::string(what);
}

// ---- a walk over text already known to be JSON, to find members repeated inside one record ----

std::size_t skip_ws(std::string_view t, std::size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) ++i;
  return i;
}

// `i` at the opening quote; answers the index after the closing one.
std::size_t skip_string(std::string_view t, std::size_t i) {
  // A backslash skips the character after it, so an escaped quote does not end the string; an
  // unclosed string runs to t.size().
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return i;
}

// Only used on text that already parsed as JSON, so brackets are balanced and a scalar ends at a
// delimiter or whitespace.
std::size_t skip_value(std::string_view t, std::size_t i) {
  i = skip_ws(t, i);
  if (i >= t.size()) return i;
  if (t[i] == '"') return skip_string(t, i);
  if (t[i] == '[' || t[i] == '{') {
    // Both bracket kinds share one depth counter; the parse beforehand guarantees they nest
    // properly.
    int depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      // Strings are skipped whole, so a bracket inside a string does not change the depth.
      if (c == '"') {
        i = skip_string(t, i);
        continue;
      }
      if (c == '[' || c == '{') ++depth;
      if (c == ']' || c == '}') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < t.size() && t[i] != ',' && t[i] != ']' && t[i] != '}' && t[i] != ' ' && t[i] != '\t' && t[i] != '\r' &&
         t[i] != '\n') {
    ++i;
  }
  return i;
}

// The first record (by index) that names one of its own members twice, with that name.
std::optional<std::pair<std::size_t, std::string>> repeated_record_member(std::string_view t) {
  std::size_t i = skip_ws(t, 0);
  if (i >= t.size() || t[i] != '[') return std::nullopt;
  i = skip_ws(t, i + 1);
  // `index` counts every element, objects or not, so it matches the index record_from reports for
  // the same record.
  for (std::size_t index = 0; i < t.size() && t[i] != ']'; ++index) {
    if (t[i] == '{') {
      std::set<std::string> seen;
      i = skip_ws(t, i + 1);
      while (i < t.size() && t[i] != '}') {
        const std::size_t end = skip_string(t, i);
        // The quoted name is parsed as a JSON value to get its text.
        auto name = json::parse(t.substr(i, end - i));
        // insert runs before is_field, so every name is remembered; {"x":1,"x":2} passes,
        // {"stored":"a","stored":"b"} is reported.
        if (name && name->as_string() && !seen.insert(*name->as_string()).second && is_field(*name->as_string())) {
          return std::make_pair(index, *name->as_string());
        }
        i = skip_ws(t, end);
        if (i < t.size() && t[i] == ':') ++i;
        // Member values are skipped whole, so names repeated inside a nested `item` object are
        // never seen here.
        i = skip_ws(t, skip_value(t, i));
        if (i < t.size() && t[i] == ',') i = skip_ws(t, i + 1);
      }
      // Steps past the closing brace of the record.
      ++i;
    } else {
      i = skip_value(t, i);
    }
    i = skip_ws(t, i);
    if (i < t.size() && t[i] == ',') i = skip_ws(t, i + 1);
  }
  return std::nullopt;
}

// Objects are looked up by name with other members ignored; arrays are read by position. `item`
// may be any JSON value and is kept unchecked.
base::Result<ManagedFile> record_from(const json::Value& v, std::size_t index) {
  ManagedFile m;
  const json::Value* origin = nullptr;
  const json::Value* stored = nullptr;
  const json::Value* item = nullptr;
  const json::Value* previous = nullptr;
  if (const json::Object* o = v.as_object()) {
    origin = v.find("origin");
    stored = v.find("stored");
    item = v.find("item");
    previous = v.find("previous");
    if (!origin) return base::err(record_fault(index, "missing member \"origin\""));
    if (!stored) return base::err(record_fault(index, "missing member \"stored\""));
    if (!item) return base::err(record_fault(index, "missing member \"item\""));
    (void)o;
  } else if (const json::Array* a = v.as_array()) {
    // Only three or four elements are accepted: ["a","b"] fails as too short, and a five-element
    // array fails as too long.
    if (a->size() < 3) return base::err(record_fault(index, "fewer than 3 elements"));
    if (a->size() > 4) return base::err(record_fault(index, "more than 4 elements"));
    origin = &(*a)[0];
    stored = &(*a)[1];
    item = &(*a)[2];
    if (a->size() == 4) previous = &(*a)[3];
  } else {
    return base::err(record_fault(index, "expected an object or an array"));
  }
  if (!origin->as_string()) return base::err(record_fault(index, "\"origin\" must be a string"));
  if (!stored->as_string()) return base::err(record_fault(index, "\"stored\" must be a string"));
  // An explicit null `previous` is accepted and leaves m.previous empty, the same as a missing
  // one.
  if (previous && !previous->is_null() && !previous->as_string()) {
    return base::err(record_fault(index, "\"previous\" must be a string or null"));
  }
  m.origin = base::fs::path_from_utf8(*origin->as_string());
  m.stored = base::fs::path_from_utf8(*stored->as_string());
  m.item = *item;
  if (previous && previous->as_string()) m.previous = base::fs::path_from_utf8(*previous->as_string());
  return m;
}

}  // namespace

// Only builds the path; neither the folder nor the file is created.
base::Result<std::filesystem::path> organizer_records_path() {
  auto dir = app::data_dir();
  if (!dir) return base::err(std::move(dir.error()));
  return *dir / std::string(kRecordsFileName);
}

base::Result<std::vector<ManagedFile>> parse_organizer_records(std::string_view text) {
  auto parsed = json::parse_detailed(text);
  if (const json::ParseError* e = std::get_if<json::ParseError>(&parsed)) {
    // For example, "<reason> at byte 17".
    return base::err(e->reason + " at byte " + std::to_string(e->offset));
  }
  const json::ParseResult& result = std::get<json::ParseResult>(parsed);
  const json::Array* list = result.value.as_array();
  if (!list) return base::err(std::string("the top level is not an array"));
  // duplicate_names covers the whole document, including names inside `item`. When the repeat is
  // only inside an item, repeated_record_member finds nothing and parsing goes on.
  if (std::ranges::any_of(result.duplicate_names, [](const std::string& n) { return is_field(n); })) {
    if (auto repeated = repeated_record_member(text)) {
      return base::err(record_fault(repeated->first, "member \"" + repeated->second + "\" given twice"));
    }
  }
  std::vector<ManagedFile> records;
  records.reserve(list->size());
  // The first faulty record fails the whole parse; no partial list is returned.
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto record = record_from((*list)[i], i);
    if (!record) return base::err(std::move(record.error()));
    records.push_back(std::move(*record));
  }
  return records;
}

namespace {

// The pointers are valid only while `records` is unchanged and alive.
std::vector<const ManagedFile*> pointers_to(const std::vector<ManagedFile>& records) {
  std::vector<const ManagedFile*> out;
  out.reserve(records.size());
  for (const ManagedFile& r : records) out.push_back(&r);
  return out;
}

}  // namespace

base::Result<std::string> format_organizer_records(const std::vector<ManagedFile>& records) {
  return format_organizer_records_of(pointers_to(records));
}

base::Result<void> write_organizer_records(const std::filesystem::path& path, const std::vector<ManagedFile>& records) {
  return write_organizer_records_of(path, pointers_to(records));
}

base::Result<std::string> format_organizer_records_of(const std::vector<const ManagedFile*>& records) {
  // Every path is checked before any text is built, so one bad path gives an error rather than
  // partial text.
  for (const ManagedFile* p : records) {
    const ManagedFile& r = *p;
    const bool valid = base::text::is_valid_utf8(base::fs::path_utf8(r.origin)) && base::text::is_valid_utf8(base::fs::path_utf8(r.stored)) &&
                       (!r.previous || base::text::is_valid_utf8(base::fs::path_utf8(*r.previous)));
    if (!valid) return base::err(std::string("path contains invalid UTF-8 characters"));
  }
  json::Writer w;
  w.begin_array();
  for (const ManagedFile* p : records) {
    const ManagedFile& r = *p;
    w.begin_object();
    w.key("origin").string(base::fs::path_utf8(r.origin));
    w.key("stored").string(base::fs::path_utf8(r.stored));
    // `item` goes back exactly as it was read.
    w.key("item").value(r.item);
    // `previous` is always written, as null when absent, so every written record has all four
    // members.
    w.key("previous");
    if (r.previous) {
      w.string(base::fs::path_utf8(*r.previous));
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array();
  return w.take();
}

base::Result<void> write_organizer_records_of(const std::filesystem::path& path,
                                              const std::vector<const ManagedFile*>& records) {
  // The parent folder is created first so the write has somewhere to go.
  if (path.has_parent_path()) {
    if (auto made = fs::create_dir_all(path.parent_path()); !made) return base::err(made.error().text());
  }
  auto text = format_organizer_records_of(records);
  if (!text) return base::err(std::move(text.error()));
  // The document sequence: a temporary of this process's own name (swept at the next start when a kill
  // leaves it), flushed, renamed over the records.
  if (auto written = fs::write_document(path, *text); !written) return base::err(written.error().io.text());
  return {};
}

base::Result<RecordsRead> read_organizer_records_settling(const std::filesystem::path& path) {
  auto bytes = fs::read_file(path);
  if (!bytes) {
    // A missing file means no records and nothing to settle; it is not an error.
    if (bytes.error().not_found()) return RecordsRead{};
    return base::err(bytes.error().text());
  }
  auto records = parse_organizer_records(*bytes);
  if (!records) {
    return base::err(pick("收纳记录损坏，未移动任何文件：", "Organizer records are damaged; no files were moved: ") +
                     records.error());
  }
  RecordsRead read{std::move(*records), {}};
  bool settled = false;
  // The roots are resolved lazily, only for the first record with a confined `previous`, so a file
  // without pending renames never resolves them.
  std::optional<std::vector<Path>> roots;
  for (std::size_t i = 0; i < read.records.size(); ++i) {
    ManagedFile& r = read.records[i];
    if (!r.previous) continue;
    // A rename with a path that is not confined is not finished here: the record keeps its `previous`,
    // and the restore pass fails it and keeps it.
    if (!is_confined_record_path(*r.previous) || !is_confined_record_path(r.stored)) continue;
    if (!roots) roots = restore_roots();
    if (!within_restore_roots(*r.previous, *roots) || !within_restore_roots(r.stored, *roots)) continue;
    const bool stored_exists = fs::exists(r.stored);
    // A rename that cannot be finished (a file at both places, or its file deleted by hand) holds up only
    // its own record: it stays as written, for every later read to try again, and the pass fails it.
    if (stored_exists && fs::exists(*r.previous)) {
      read.unsettled.emplace_back(
          i, pick("重命名恢复发现同名冲突，保留记录", "Rename recovery found a name conflict; the record was kept"));
      continue;
    }
    // When `stored` exists and `previous` does not, the rename already finished and only
    // `previous` is cleared. When neither exists, the move fails and the record is listed as
    // unsettled.
    if (!stored_exists) {
      if (auto moved = move_managed_file(*r.previous, r.stored); !moved) {
        read.unsettled.emplace_back(i, std::move(moved.error()));
        continue;
      }
    }
    // The cleared `previous` marks the record as settled in the list that may be written back.
    r.previous.reset();
    settled = true;
  }
  // The file is rewritten only when something changed; unsettled records keep `previous` in it. A
  // write failure fails the whole read, even though files have already been moved.
  if (settled) {
    if (auto written = write_organizer_records(path, read.records); !written) return base::err(std::move(written.error()));
  }
  return read;
}

base::Result<std::vector<ManagedFile>> read_organizer_records(const std::filesystem::path& path) {
  // Settles renames the same way; the unsettled list is dropped and only the records are returned.
  auto read = read_organizer_records_settling(path);
  if (!read) return base::err(std::move(read.error()));
  return std::move(read->records);
}

}  // namespace organizer

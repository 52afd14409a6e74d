/*
 * Takes the retired note out of the store mirror and writes it to a file of its own. The note sits
 * two JSON layers deep: the mirror's "keys" entry is a string holding a JSON document whose "text"
 * is the note. Export never replaces a file, so exporting the same note again finds and answers
 * the file it wrote before.
 */
#include "stores/retired_notes.h"

#include <fmt/format.h>

#include "core/data_dir.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"
#include "stores/store_mirror.h"

namespace stores {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kNotesKey = "yib.notes.v1";

}  // namespace

base::Result<std::optional<std::string>> read_legacy_note(const json::Value& mirror) {
  const json::Value* keys = mirror.find("keys");
  if (!keys || !keys->is_object()) return std::nullopt;
  const json::Value* entry = keys->find(kNotesKey);
  if (!entry) return std::nullopt;
  // A present entry that is not a string is an error, not an absent note.
  const std::string* text = entry->as_string();
  if (!text) return base::err("Invalid saved note");
  if (text->empty()) return std::nullopt;
  auto parsed = json::parse_detailed(*text);
  if (const auto* e = std::get_if<json::ParseError>(&parsed)) {
    return base::err("Saved note could not be read: " + e->reason);
  }
  const json::Value& note = std::get<json::ParseResult>(parsed).value;
  const json::Value* body = note.find("text");
  if (!body || !body->is_string()) return base::err("Invalid saved note text");
  if (body->as_string()->empty()) return std::nullopt;
  return *body->as_string();
}

base::Result<std::optional<stdfs::path>> export_retired_note(const stdfs::path& data_dir) {
  auto mirror_text = read_store_mirror(data_dir);
  if (!mirror_text) return base::err(mirror_text.error());
  if (!*mirror_text) return std::nullopt;
  auto parsed = json::parse_detailed(**mirror_text);
  if (const auto* e = std::get_if<json::ParseError>(&parsed)) return base::err(e->reason);
  auto note = read_legacy_note(std::get<json::ParseResult>(parsed).value);
  if (!note) return base::err(note.error());
  if (!*note) return std::nullopt;

  const stdfs::path folder = data_dir / "retired-notes";
  if (auto made = base::fs::create_dir_all(folder); !made) return base::err(made.error().text());

  // A process killed during an export left its temporary; the note file itself is whole or absent.
  base::fs::remove_stale_temporaries(folder);
  // no_replace makes a taken name fail as already existing instead of overwriting an earlier
  // export.
  base::fs::WriteOptions once;
  once.no_replace = true;
  // The name comes from the first 8 digest bytes, which give 16 lowercase hex characters, so one
  // note text always tries the same names in the same order.
  const auto digest = base::crypto::sha256(**note);
  const std::string digits =
      base::text::hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
  // Tries notes-<hex>.txt, then the suffixes -1 to -999. A taken name holding the same bytes is
  // this note's earlier export; one holding other bytes moves on to the next n.
  for (int n = 0; n <= 999; ++n) {
    const stdfs::path file =
        folder / (n == 0 ? fmt::format("notes-{}.txt", digits) : fmt::format("notes-{}-{}.txt", digits, n));
    auto created = base::fs::write_document(file, **note, once);
    if (created) return file;
    if (!created.error().io.already_exists()) return base::err(created.error().io.text());
    auto existing = base::fs::read_file(file);
    if (!existing) return base::err(existing.error().text());
    if (*existing == **note) return file;
  }
  return base::err("Too many note export files");
}

base::Result<std::optional<stdfs::path>> export_retired_note() {
  auto dir = app::data_dir();
  if (!dir) return base::err(dir.error());
  return export_retired_note(*dir);
}

}  // namespace stores

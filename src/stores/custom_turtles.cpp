/*
 * Serves the custom-turtle document one request at a time. custom_turtle_request loads it through
 * load_custom_turtles: the main file, or the legacy import when the main file is absent, or the
 * backup when the main file's content fails parse_document. It then fits placements to the runtime
 * display list, applies one of place, save or park to the in-memory copy, raises the revision by
 * one and hands both the starting and the new document to write_custom_turtles. Functions taking a
 * CustomTurtleGuard rely on the caller holding the lock from lock_custom_turtles across the whole
 * read-modify-write, and nothing is kept between requests.
 */
#include "stores/custom_turtles.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/once.h"
#include "base/text.h"
#include "core/attach_log.h"
#include "stores/png_image.h"
#include "stores/settings_store.h"

namespace stores {
namespace {

using json::Value;

constexpr std::string_view kTurtleBusy = "CUSTOM_TURTLE_BUSY";
constexpr std::string_view kCorrupt = "CUSTOM_TURTLE_CORRUPT";
constexpr std::string_view kTooLarge = "CUSTOM_TURTLE_TOO_LARGE";
constexpr std::string_view kIdInvalid = "CUSTOM_TURTLE_ID_INVALID";
constexpr std::string_view kNotFound = "CUSTOM_TURTLE_NOT_FOUND";
// The prefix is 22 characters; validate_turtle_design strips it and treats the rest as the base64
// payload.
constexpr std::string_view kPaintPrefix = "data:image/png;base64,";
// The only accepted baseSkinId values, compared exactly.
constexpr std::array<std::string_view, 5> kSkins = {"v1_reeves", "v2_slider", "v3_mossy", "v4_hatchling",
                                                    "v5_gongbi"};
// Highest slot index stored or requested; entry_capacity allows capacities up to 15, whose slots
// run 0 to 14.
constexpr std::uint64_t kMaxSlot = 14;
// Byte limit on a placement's displayId in the stored document.
constexpr std::size_t kMaxPlacementDisplayBytes = 1024;

base::Mutex<CustomTurtleLockState>& turtle_lock() {
  // One process-wide mutex, built on first use; NoDestructor keeps it from being destroyed at
  // exit.
  static base::NoDestructor<base::Mutex<CustomTurtleLockState>> lock;
  return *lock;
}

base::Result<void> fail(std::string_view code) { return base::err(std::string(code)); }
// The prefix is what is_damage uses to tell an I/O failure from a content failure.
std::string io(const base::fs::IoError& e) { return "CUSTOM_TURTLE_IO:" + e.text(); }

// True only for a value settings_unsigned reads as unsigned and that does not exceed 2^53-1.
bool revision_ok(const Value* v) {
  const auto u = settings_unsigned(v);
  return u && *u <= kMaxCustomTurtleRevision;
}

// Null when the member is absent or is not a string.
const std::string* text_of(const Value& object, std::string_view name) {
  const Value* v = object.find(name);
  return v ? v->as_string() : nullptr;
}

// Unicode scalar values of valid UTF-8: the bytes that start a character.
std::size_t char_count(std::string_view utf8) {
  // Counts every byte that is not a continuation byte (10xxxxxx): "é" (C3 A9) counts 1, and so
  // does any four-byte character.
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// U+0000..U+001F, U+007F..U+009F (the latter as C2 80..C2 9F in UTF-8).
bool has_control_char(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // In valid UTF-8 the byte after C2 is at least 0x80, so this matches C2 80 to C2 9F, e.g.
    // U+0085 as C2 85.
    if (b == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) return true;
  }
  return false;
}

// Standard base64 whose last group may come without its "=" padding.
std::optional<std::string> decode_paint(std::string_view text) {
  std::string padded(text);
  // A remainder of one character cannot end base64; remainders of two or three are padded, e.g. a
  // 6-character payload becomes 8 with two "=".
  if (padded.size() % 4 == 1) return std::nullopt;
  while (padded.size() % 4 != 0) padded.push_back('=');
  return base::crypto::base64_decode(padded);
}

// The same shape parse_document requires: schema 2, a revision, and empty designs and placements
// arrays.
Value empty_document(std::uint64_t revision) {
  json::Object doc;
  doc["schema"] = Value::unsigned_integer(2);
  doc["revision"] = Value::unsigned_integer(revision);
  doc["designs"] = json::Array{};
  doc["placements"] = json::Array{};
  return Value(std::move(doc));
}

// Reads a file of at most `cap` bytes: absent, its bytes, or the error code.
base::Result<std::optional<std::string>> read_capped(const Path& path, std::size_t cap) {
  // The size comes from metadata, so an oversize file is refused without reading it; a missing
  // file is the absent result, not an error.
  auto meta = base::fs::metadata(path);
  if (!meta) {
    if (meta.error().not_found()) return std::optional<std::string>();
    return base::err(io(meta.error()));
  }
  if (meta->length > cap) return base::err(std::string(kTooLarge));
  auto bytes = base::fs::read_file_capped(path, cap);
  if (!bytes) {
    // A file that grew past the cap after the metadata check gets the same code as one that was
    // already too large.
    if (bytes.error().kind == "FileTooLarge") return base::err(std::string(kTooLarge));
    return base::err(io(bytes.error()));
  }
  return std::optional<std::string>(std::move(*bytes));
}

// The rules of the stored document, checked whole.
base::Result<Value> parse_document(std::string_view bytes) {
  std::optional<Value> doc = json::parse(bytes);
  if (!doc || !doc->is_object()) return base::err(std::string(kCorrupt));
  const auto schema = settings_unsigned(doc->find("schema"));
  const Value* designs = doc->find("designs");
  const Value* placements = doc->find("placements");
  // The header fields are checked before any design, so a wrong schema answers
  // CUSTOM_TURTLE_CORRUPT even when the designs would fail too.
  if (!schema || *schema != 2 || !revision_ok(doc->find("revision")) || !designs || !designs->is_array() ||
      !placements || !placements->is_array()) {
    return base::err(std::string(kCorrupt));
  }
  std::set<std::string> ids;
  for (const Value& design : *designs->as_array()) {
    // A design's own checks come before its id, so a bad design answers its design code first; the
    // id dereference below relies on turtle_design_id_valid accepting only strings.
    if (auto valid = validate_turtle_design(design); !valid) return base::err(std::move(valid.error()));
    const Value* id = design.find("id");
    if (!id || !turtle_design_id_valid(*id) || !ids.insert(*id->as_string()).second) {
      return base::err(std::string(kIdInvalid));
    }
  }
  std::set<std::string> placed;
  std::set<std::pair<std::string, std::uint64_t>> slots;
  for (const Value& p : *placements->as_array()) {
    const std::string* id = p.is_object() ? text_of(p, "id") : nullptr;
    const std::string* display = p.is_object() ? text_of(p, "displayId") : nullptr;
    const std::optional<std::uint64_t> slot = settings_unsigned(p.find("slot"));
    // A placement must name an existing design, each design only once, and each (display, slot)
    // pair only once; slots are bounded by kMaxSlot here, not by a display's capacity, which
    // normalise_placements handles.
    if (!id || !display || display->empty() || display->size() > kMaxPlacementDisplayBytes || !slot ||
        *slot > kMaxSlot || !ids.contains(*id) || !placed.insert(*id).second ||
        !slots.insert({*display, *slot}).second) {
      return base::err(std::string(kCorrupt));
    }
  }
  return std::move(*doc);
}

// A content failure (not an I/O error): the document can be replaced by its backup.
bool is_damage(const std::string& error) { return !error.starts_with("CUSTOM_TURTLE_IO:"); }

// Keeps the damaged file once per content, so that the fallback never loses what the user had.
std::string keep_damaged_copy(const Path& path, std::string_view bytes) {
  // The first 16 hex digits of the SHA-256 of the bytes name the copy, so the same damaged content
  // maps to one copy and different damage to another; a copy that already exists, seen beforehand
  // or by create_new_file, counts as kept.
  const std::string name =
      base::fs::path_utf8(path.filename()) + ".damaged-" + base::crypto::sha256_hex(bytes).substr(0, 16);
  const Path copy = path.parent_path() / base::fs::path_from_utf8(name);
  if (!base::fs::exists(copy)) {
    if (auto made = base::fs::create_new_file(copy, bytes, true); !made && !made.error().already_exists()) {
      return "copy_failed(" + made.error().text() + ")";
    }
  }
  // The result only feeds the fallback log line.
  return name;
}

base::Result<Value> import_legacy(const Path& data_dir) {
  // Nothing here writes the main file: until a change is accepted, each load imports the legacy
  // file again.
  auto bytes = read_capped(data_dir / kLegacyCustomTurtleFileName, kLegacyCustomTurtleCap);
  if (!bytes) return base::err(std::move(bytes.error()));
  // A missing legacy file yields an empty document at revision 0.
  if (!*bytes) return empty_document(0);
  std::optional<Value> legacy = json::parse(**bytes);
  const auto schema = legacy && legacy->is_object() ? settings_unsigned(legacy->find("schema")) : std::nullopt;
  const Value* deployed = legacy ? legacy->find("deployed") : nullptr;
  const Value* design = legacy ? legacy->find("design") : nullptr;
  // The legacy->find calls are reached only when schema was read, which needs legacy to be an
  // object.
  if (!schema || *schema != 1 || !revision_ok(legacy->find("revision")) || !deployed || !deployed->is_bool() ||
      !design) {
    return base::err(std::string(kCorrupt));
  }
  // The legacy revision carries over as the document's revision.
  Value doc = empty_document(*settings_unsigned(legacy->find("revision")));
  if (design->is_null()) {
    // No design but marked deployed is refused as inconsistent.
    if (*deployed->as_bool()) return base::err(std::string(kCorrupt));
    return doc;
  }
  if (auto valid = validate_turtle_design(*design); !valid) return base::err(std::move(valid.error()));
  // A missing id is checked as null, which fails.
  if (!turtle_design_id_valid(design->find("id") ? *design->find("id") : Value())) {
    return base::err(std::string(kIdInvalid));
  }
  (*doc.as_object())["designs"] = json::Array{*design};
  (*doc.as_object())["legacyImported"] = true;
  return doc;
}

// ---- placements ----

json::Array& placements_of(Value& doc) { return *doc.as_object()->at("placements").as_array(); }
json::Array& designs_of(Value& doc) { return *doc.as_object()->at("designs").as_array(); }

// A missing capacity, or one above 15, counts as 0.
std::uint64_t entry_capacity(const Value& entry) {
  const auto c = settings_unsigned(entry.find("capacity"));
  return c && *c <= 15 ? *c : 0;
}

// Slots within each listed display's capacity, kept where they can be, the others moved to the lowest free
// slots. A display holding more placements than its capacity is left as it is.
void normalise_placements(Value& doc, const json::Array& runtime) {
  // Works only on displays in the runtime list; placements on other displays keep their slots.
  // Example, capacity 3 and slots 5, 1, 1 in that order: the first pass keeps the first 1 and
  // clears 5 and the second 1, and the second pass gives them 0 and 2.
  json::Array& placements = placements_of(doc);
  for (const Value& entry : runtime) {
    const std::string* display = text_of(entry, "id");
    if (!display) continue;
    const std::uint64_t capacity = entry_capacity(entry);
    std::vector<Value*> mine;
    for (Value& p : placements) {
      if (const std::string* d = text_of(p, "displayId"); d && *d == *display) mine.push_back(&p);
    }
    // With no more placements than capacity, the lowest free slot is always below capacity; with
    // more, some could not fit, so the display is left alone.
    if (mine.size() > capacity) continue;
    std::set<std::uint64_t> held;
    for (Value* p : mine) {
      const auto slot = settings_unsigned(p->find("slot"));
      if (slot && *slot < capacity && held.insert(*slot).second) continue;
      (*p->as_object())["slot"] = Value();
    }
    for (Value* p : mine) {
      // After the first pass every placement of this display has a slot member, kept or set to
      // null.
      if (!p->find("slot")->is_null()) continue;
      std::uint64_t free = 0;
      while (held.contains(free)) ++free;
      held.insert(free);
      (*p->as_object())["slot"] = Value::unsigned_integer(free);
    }
  }
}

// The first runtime entry whose id matches.
const Value* runtime_entry(const json::Array& runtime, const std::string& display) {
  for (const Value& e : runtime) {
    if (const std::string* id = text_of(e, "id"); id && *id == display) return &e;
  }
  return nullptr;
}

bool has_design(Value& doc, const std::string& id) {
  const json::Array& designs = designs_of(doc);
  return std::any_of(designs.begin(), designs.end(), [&](const Value& d) {
    const std::string* own = text_of(d, "id");
    return own && *own == id;
  });
}

base::Result<void> place(Value& doc, const json::Value& request, const json::Array& runtime) {
  const std::string* id = text_of(request, "id");
  if (!id || !has_design(doc, *id)) return fail(kNotFound);
  const std::string* display = text_of(request, "displayId");
  if (!display) return fail("DISPLAY_REQUIRED");
  const Value* entry = runtime_entry(runtime, *display);
  const Value* active = entry ? entry->find("active") : nullptr;
  const auto capacity = entry ? settings_unsigned(entry->find("capacity")) : std::nullopt;
  // The display must be listed, have a boolean active that is true, and have a readable capacity.
  if (!entry || !active || active->as_bool() == nullptr || !*active->as_bool() || !capacity) {
    return fail("DISPLAY_UNAVAILABLE");
  }
  const auto slot = settings_unsigned(request.find("slot"));
  // The slot must be within both kMaxSlot and the display's capacity: capacity 4 allows slots 0 to
  // 3.
  if (!slot || *slot > kMaxSlot || *slot >= *capacity) return fail("CUSTOM_TURTLE_SLOT_INVALID");

  json::Array& placements = placements_of(doc);
  const Value* occupant = nullptr;
  for (const Value& p : placements) {
    const std::string* d = text_of(p, "displayId");
    const auto s = settings_unsigned(p.find("slot"));
    if (d && *d == *display && s && *s == *slot) {
      occupant = &p;
      break;
    }
  }
  const std::string* expected = text_of(request, "expectedId");
  const std::string* occupant_id = occupant ? text_of(*occupant, "id") : nullptr;
  // With expectedId the slot must hold exactly that design; without it the slot must be empty.
  // Otherwise CUSTOM_TURTLE_TARGET_CHANGED is returned and nothing changes.
  const bool matches = expected ? occupant_id && *occupant_id == *expected : occupant == nullptr;
  if (!matches) return fail("CUSTOM_TURTLE_TARGET_CHANGED");

  // Removes the design's current placement, wherever it is, and whatever occupies the target slot,
  // which becomes unplaced; the new placement is appended at the end.
  std::erase_if(placements, [&](const Value& p) {
    const std::string* pid = text_of(p, "id");
    const std::string* d = text_of(p, "displayId");
    const auto s = settings_unsigned(p.find("slot"));
    return (pid && *pid == *id) || (d && *d == *display && s && *s == *slot);
  });
  json::Object placed;
  placed["id"] = *id;
  placed["displayId"] = *display;
  placed["slot"] = Value::unsigned_integer(*slot);
  placements.emplace_back(std::move(placed));
  return {};
}

base::Result<void> save(Value& doc, const json::Value& request) {
  const Value* id = request.find("id");
  // An id member that is neither null nor a string is refused before the design is looked at.
  if (id && !id->is_null() && !id->is_string()) return fail(kIdInvalid);
  const Value* design = request.find("design");
  const Value none;
  // Passing validation means name, baseSkinId and paint exist, which the dereferences below rely
  // on; only these three and the id are stored, and anything else in the request's design is
  // dropped.
  if (auto valid = validate_turtle_design(design ? *design : none); !valid) return valid;

  json::Object stored;
  stored["name"] = *design->find("name");
  stored["baseSkinId"] = *design->find("baseSkinId");
  stored["paint"] = *design->find("paint");
  json::Array& designs = designs_of(doc);
  if (id && id->is_string()) {
    // A given id must have the stored form even when replacing.
    if (!turtle_design_id_valid(*id)) return fail(kIdInvalid);
    stored["id"] = *id;
    for (Value& d : designs) {
      if (const std::string* own = text_of(d, "id"); own && *own == *id->as_string()) {
        // A replacement keeps the design's position and its placements, which refer to it by id.
        d = Value(std::move(stored));
        return {};
      }
    }
    const Value* create = request.find("create");
    // An unknown id is created only with create set to true; the caller's id is then appended.
    if (!create || !create->as_bool() || !*create->as_bool()) return fail(kNotFound);
  } else {
    // 16 random bytes give 32 lowercase hex digits, 39 characters with the prefix, the form
    // turtle_design_id_valid checks.
    auto bytes = base::crypto::random_bytes(16);
    if (!bytes) return base::err("CUSTOM_TURTLE_IO:" + bytes.error());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string made = "turtle-";
    for (unsigned char b : *bytes) {
      made.push_back(kHex[b >> 4]);
      made.push_back(kHex[b & 15]);
    }
    stored["id"] = std::move(made);
  }
  designs.emplace_back(std::move(stored));
  return {};
}

// Ids are compared as JSON values, so only string elements can match placement ids; ids with no
// placement are ignored and designs stay.
base::Result<void> park(Value& doc, const json::Value& request) {
  const Value* ids = request.find("ids");
  if (!ids || !ids->is_array()) return fail("CUSTOM_TURTLE_IDS_REQUIRED");
  const json::Array& list = *ids->as_array();
  std::erase_if(placements_of(doc), [&](const Value& p) {
    const Value* pid = p.find("id");
    return pid && std::find(list.begin(), list.end(), *pid) != list.end();
  });
  return {};
}

}  // namespace

base::Result<CustomTurtleGuard> lock_custom_turtles() {
  CustomTurtleGuard guard = turtle_lock().lock();
  // Returning the error drops the guard, which releases the lock.
  if (guard.poisoned()) return base::err(std::string(kTurtleBusy));
  return guard;
}

// Clears the poison flag so later tests can lock again after one fails while holding the lock.
void reset_custom_turtle_lock_for_testing() { turtle_lock().clear_poison(); }

base::Result<void> validate_turtle_design(const json::Value& design) {
  const std::string* name = design.is_object() ? text_of(design, "name") : nullptr;
  // trim_ws must leave the name unchanged, which refuses leading or trailing whitespace; the 12
  // counts characters, not bytes.
  if (!name || base::text::trim_ws(*name) != *name || name->empty() || char_count(*name) > 12 ||
      has_control_char(*name)) {
    return fail("CUSTOM_TURTLE_NAME_INVALID");
  }
  const std::string* skin = text_of(design, "baseSkinId");
  if (!skin || std::find(kSkins.begin(), kSkins.end(), *skin) == kSkins.end()) return fail("CUSTOM_TURTLE_SKIN_INVALID");
  const std::string* paint = text_of(design, "paint");
  if (!paint || paint->size() <= 21 || !paint->starts_with(kPaintPrefix)) return fail("CUSTOM_TURTLE_PAINT_INVALID");
  const std::string_view data = std::string_view(*paint).substr(kPaintPrefix.size());
  // The length limit comes before decoding, so an oversize payload answers CUSTOM_TURTLE_TOO_LARGE
  // rather than a paint code.
  if (char_count(data) > kTurtlePaintMaxChars) return fail(kTooLarge);
  const std::optional<std::string> png = decode_paint(data);
  if (!png) return fail("CUSTOM_TURTLE_PAINT_INVALID");
  // check_png gets the decoded bytes and the required 360 x 280 size.
  switch (check_png(*png, kTurtlePaintWidth, kTurtlePaintHeight)) {
    case PngCheck::Ok: return {};
    case PngCheck::WrongSize: return fail("CUSTOM_TURTLE_PAINT_SIZE_INVALID");
    case PngCheck::NotPng: break;
  }
  return fail("CUSTOM_TURTLE_PAINT_INVALID");
}

bool turtle_design_id_valid(const json::Value& id) {
  const std::string* s = id.as_string();
  // 39 is the 7-character prefix plus 32 digits.
  if (!s || s->size() != 39 || !s->starts_with("turtle-")) return false;
  return std::all_of(s->begin() + 7, s->end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

base::Result<json::Value> load_custom_turtles(const CustomTurtleGuard&, const Path& data_dir) {
  const Path path = data_dir / kCustomTurtlesFileName;
  auto bytes = read_capped(path, kCustomTurtlesCap);
  if (!bytes) {
    // Only a main file over the cap goes on to the backup; other read failures return as they are.
    if (bytes.error() != kTooLarge) return base::err(std::move(bytes.error()));
  } else if (!*bytes) {
    return import_legacy(data_dir);
  }
  std::string main_error = bytes ? std::string() : bytes.error();
  if (bytes) {
    auto doc = parse_document(**bytes);
    if (doc) return doc;
    // Every code parse_document returns counts as damage, so a failed parse goes on to the backup.
    if (!is_damage(doc.error())) return doc;
    main_error = std::move(doc.error());
  }

  // The main file is damaged: its backup, when that one is whole, stands in until the next change.
  const Path bak = base::fs::backup_path_for(path);
  auto backup_bytes = read_capped(bak, kCustomTurtlesCap);
  // Any failure of the backup answers the main file's error, not the backup's.
  if (!backup_bytes || !*backup_bytes) return base::err(std::move(main_error));
  auto backup = parse_document(**backup_bytes);
  if (!backup) return base::err(std::move(main_error));
  // An oversize main file was never read, so there is nothing to copy.
  std::string kept = "none(too large)";
  if (bytes) kept = keep_damaged_copy(path, **bytes);
  // Returning the backup rewrites nothing; the next accepted change writes the main file with the
  // backup document as `previous`.
  app::attach_log("warn custom_turtles fallback=bak reason=" + main_error + " kept=" + kept);
  return backup;
}

base::Result<void> write_custom_turtles(const CustomTurtleGuard&, const Path& data_dir, const json::Value& previous,
                                        const json::Value& next) {
  if (auto made = base::fs::create_dir_all(data_dir); !made) return base::err(io(made.error()));
  const std::string text = json::write_compact(next);
  // The size check comes before any file is touched; only `next` is measured, not the backup text.
  if (text.size() > kCustomTurtlesCap) return fail(kTooLarge);
  const Path path = data_dir / kCustomTurtlesFileName;
  // The backup is written first, and a failure there returns before the main file changes; with no
  // main file, as after a legacy import, no backup is written.
  if (base::fs::exists(path)) {
    if (auto bak = base::fs::write_document(base::fs::backup_path_for(path), json::write_compact(previous)); !bak) {
      return base::err(io(bak.error().io));
    }
  }
  if (auto written = base::fs::write_document(path, text); !written) return base::err(io(written.error().io));
  return {};
}

base::Result<json::Value> custom_turtle_request(const CustomTurtleGuard& held, const Path& data_dir,
                                                const json::Value& request, bool may_change,
                                                const json::Array& runtime_list) {
  const Value* op_value = request.find("op");
  // A missing or non-string op means "get".
  const std::string op = op_value && op_value->is_string() ? *op_value->as_string() : "get";
  // Refused before anything is read.
  if (!may_change && op != "get") return base::err(std::string("ROLE_FORBIDDEN"));

  auto loaded = load_custom_turtles(held, data_dir);
  if (!loaded) return loaded;
  Value doc = std::move(*loaded);
  // The copy is taken before normalise_placements, so the backup written later is the document as
  // loaded.
  const Value original = doc;
  normalise_placements(doc, runtime_list);

  auto answer = [&](Value d) {
    (*d.as_object())["displays"] = runtime_list;
    return d;
  };
  // A "get" answers the normalised placements without writing them.
  if (op == "get") return answer(std::move(doc));

  const std::uint64_t revision = *settings_unsigned(doc.find("revision"));
  const auto base_revision = settings_unsigned(request.find("baseRevision"));
  // The client must send the revision it last saw; on a mismatch the error carries the current
  // revision, e.g. "CUSTOM_TURTLE_CONFLICT:7".
  if (!base_revision || *base_revision != revision) {
    return base::err("CUSTOM_TURTLE_CONFLICT:" + std::to_string(revision));
  }
  // Refusing at 2^53-1 keeps revision + 1 within what revision_ok accepts on the next load.
  if (revision >= kMaxCustomTurtleRevision) return base::err(std::string("CUSTOM_TURTLE_REVISION_EXHAUSTED"));

  base::Result<void> done;
  if (op == "place") {
    done = place(doc, request, runtime_list);
  } else if (op == "save") {
    done = save(doc, request);
  } else if (op == "park") {
    done = park(doc, request);
  } else {
    // An unknown op fails only after the revision checks.
    done = fail("CUSTOM_TURTLE_OPERATION_INVALID");
  }
  // A failed operation writes nothing and the revision stays.
  if (!done) return base::err(std::move(done.error()));

  (*doc.as_object())["revision"] = Value::unsigned_integer(revision + 1);
  if (auto written = write_custom_turtles(held, data_dir, original, doc); !written) {
    return base::err(std::move(written.error()));
  }
  return answer(std::move(doc));
}

}  // namespace stores

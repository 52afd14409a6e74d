/*
 * Answers and saves the turtle's basking spot for one display. A request takes a process-wide lock
 * and checks the display against the candidates. It then loads the settings and the stored layout,
 * and either builds the answer from them or, for a save, checks both revisions and the coordinates
 * before writing. A save goes into the display's overrides in the layout, or into the settings
 * pair through a patch when no layout is stored.
 */
#include "stores/turtle_position.h"

#include <algorithm>
#include <utility>

#include "base/once.h"
#include "stores/display_layout.h"
#include "stores/settings_patch.h"
#include "stores/settings_store.h"

namespace stores {
namespace {

using json::Value;

struct TurtlePositionLockState {};

// One mutex for the whole process, created on first use and never destroyed. A poisoned lock is
// answered with TURTLE_POSITION_BUSY until the testing reset clears it.
base::Mutex<TurtlePositionLockState>& position_lock() {
  static base::NoDestructor<base::Mutex<TurtlePositionLockState>> lock;
  return *lock;
}

// A coordinate counts only when it is present, is a JSON number, and lies from 0 to 100 inclusive
// as a double. So 0, 0.5 and 100 pass, while -1, 100.1 and the string "50" do not.
bool in_range(const Value* v) {
  const json::Number* n = v ? v->as_number() : nullptr;
  return n && n->as_double() >= 0 && n->as_double() <= 100;
}

base::Result<Value> position_fail(std::string_view code) { return base::err(std::string(code)); }

}  // namespace

base::Result<std::string> resolve_request_display(const std::vector<std::string>& candidates,
                                                  const std::optional<std::string>& requested) {
  // A requested id must be among the candidates even when only one exists. Without a request, a
  // single candidate is taken; zero or several candidates give DISPLAY_UNAVAILABLE.
  if (requested) {
    if (std::find(candidates.begin(), candidates.end(), *requested) != candidates.end()) return *requested;
  } else if (candidates.size() == 1) {
    return candidates.front();
  }
  return base::err(std::string("DISPLAY_UNAVAILABLE"));
}

json::Value turtle_position_answer(const json::Value& settings, std::string_view display_id, const json::Value& layout) {
  Value x = Value::unsigned_integer(100);
  Value y = Value::unsigned_integer(50);
  const Value* per_display = layout.find("perDisplay");
  const Value* entry = per_display ? per_display->find(std::string(display_id)) : nullptr;
  // Later sources win, each coordinate on its own. With settings X 30 and an override of X 70, Y
  // 120: x is 70, and y keeps the settings' Y or 50, since 120 is out of range.
  for (const Value* source : {settings.find("values"), layout.find("globalPondDefaults"),
                              entry ? entry->find("pondOverrides") : nullptr}) {
    if (!source || !source->is_object()) continue;
    if (const Value* v = source->find("turtleBaskingX"); in_range(v)) x = *v;
    if (const Value* v = source->find("turtleBaskingY"); in_range(v)) y = *v;
  }
  json::Object answer;
  answer["schema"] = Value::unsigned_integer(1);
  answer["displayId"] = std::string(display_id);
  answer["x"] = std::move(x);
  answer["y"] = std::move(y);
  const Value* settings_revision = settings.find("revision");
  // A missing settings revision is answered as null, while a missing layout revision becomes 0.
  answer["settingsRevision"] = settings_revision ? *settings_revision : Value();
  answer["layoutRevision"] = Value::unsigned_integer(settings_unsigned(layout.find("revision")).value_or(0));
  return Value(std::move(answer));
}

base::Result<json::Value> turtle_position_request(const Path& data_dir, const json::Value& request,
                                                  std::string_view display_id,
                                                  const std::vector<std::string>& candidates) {
  auto held = position_lock().lock();
  if (held.poisoned()) return position_fail("TURTLE_POSITION_BUSY");
  const std::string display(display_id);
  const Value* requested = request.find("displayId");
  // A displayId that is not text is ignored; only a text naming another display is refused.
  if (std::find(candidates.begin(), candidates.end(), display) == candidates.end() ||
      (requested && requested->is_string() && *requested->as_string() != display)) {
    return position_fail("DISPLAY_UNAVAILABLE");
  }

  auto loaded = load_settings(data_dir);
  if (!loaded) return base::err(std::move(loaded.error()));
  // Settings not yet stored read as revision 0 with empty values, so a get still answers and a
  // save must send settingsRevision 0.
  const Value settings = *loaded ? std::move(**loaded)
                                 : Value(json::Object{{"revision", Value::unsigned_integer(0)}, {"values", json::Object{}}});
  auto stored = read_display_layout(data_dir);
  if (!stored) return base::err(std::move(stored.error()));

  const Value* op_value = request.find("op");
  const std::string op = op_value && op_value->is_string() ? *op_value->as_string() : "get";
  if (op == "get") return turtle_position_answer(settings, display, *stored ? **stored : Value(json::Object{}));
  if (op != "save") return position_fail("TURTLE_POSITION_OPERATION_INVALID");

  const std::uint64_t layout_revision = *stored ? settings_unsigned((*stored)->find("revision")).value_or(0) : 0;
  const auto request_layout_revision = settings_unsigned(request.find("layoutRevision"));
  // The revisions are compared as optionals, so an omitted settingsRevision matches only settings
  // without a readable one. layoutRevision is required and must equal the stored one, 0 when no
  // layout is stored.
  if (settings_unsigned(request.find("settingsRevision")) != settings_unsigned(settings.find("revision")) ||
      !request_layout_revision || *request_layout_revision != layout_revision) {
    return position_fail("TURTLE_POSITION_CONFLICT");
  }
  const Value* x = request.find("x");
  const Value* y = request.find("y");
  if (!in_range(x) || !in_range(y)) return position_fail("TURTLE_POSITION_INVALID");

  if (!*stored) {
    // No layout stored: the spot is the settings' own pair. Writing a layout here would pin the main pond
    // to one display and shut out every monitor plugged in later; the settings pair is what this display's
    // spot reads while no layout is stored.
    if (!*loaded) return position_fail("SETTINGS_NOT_INITIALIZED");
    json::Object patch{{"turtleBaskingX", *x}, {"turtleBaskingY", *y}};
    auto patched = apply_settings_patch(
        data_dir, Value(json::Object{{"baseRevision", Value::unsigned_integer(settings_unsigned(settings.find("revision")).value_or(0))},
                                     {"patch", Value(std::move(patch))}}));
    if (!patched) return base::err(std::move(patched.error()));
    // With no layout, the answer takes the patched settings, so it carries the new settings
    // revision and layoutRevision 0.
    return turtle_position_answer(*patched, display, Value(json::Object{}));
  }
  Value layout = std::move(**stored);
  // perDisplay, its entry and the entry's pondOverrides are made where absent or null; a hand-edited file
  // whose member there is of another kind cannot take the spot.
  Value* at = &layout;
  for (const std::string& name : {std::string("perDisplay"), display, std::string("pondOverrides")}) {
    json::Object& object = *at->as_object();
    Value& next = object[name];
    if (next.is_null()) next = Value(json::Object{});
    if (!next.is_object()) return position_fail("TURTLE_POSITION_INVALID");
    at = &next;
  }
  (*at->as_object())["turtleBaskingX"] = *x;
  (*at->as_object())["turtleBaskingY"] = *y;

  const Value* owner = layout.find("ownerDisplayId");
  // The owner is read from the edited layout and handed to update_display_layout with
  // layout_revision. A missing or non-text owner fails before anything is written.
  if (!owner || !owner->is_string()) return position_fail("OWNER_INVALID");
  const std::string expected_owner = *owner->as_string();
  auto written = update_display_layout(data_dir, std::move(layout), layout_revision, expected_owner);
  if (!written) return base::err(std::move(written.error()));
  // The answer pairs the settings loaded at the start with the layout that the write returned.
  return turtle_position_answer(settings, display, *written);
}

void reset_turtle_position_lock_for_testing() { position_lock().clear_poison(); }

}  // namespace stores

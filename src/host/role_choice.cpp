/*
 * Decides whether a host instance starts as game-state owner or as pond, reading its facts through
 * a replaceable set of source functions. choose_instance_role falls back to pond at the first
 * missing source or error. It then picks the display id to compare, requires the journal recovery
 * check to pass, and lets role_from_layout match that id against the layout's owner display. The
 * sources live in one mutex-guarded process-wide cell seeded with default_role_sources;
 * set_role_sources swaps them and role_sources hands out a copy.
 */
#include "host/role_choice.h"

#include <mutex>

#include "base/once.h"
#include "core/data_dir.h"
#include "host/coordinator.h"
#include "host/transfer_journal.h"
#include "stores/display_layout.h"
#include "stores/displays.h"

namespace host {
namespace {

// Owner when the layout is a valid single/independent schema-2 document whose owner display is `compare`.
std::uint8_t role_from_layout(const json::Value& layout, const std::string& compare) {
  // Every structural mismatch gives pond rather than an error: a schema of 2.5 or the string "2"
  // fails the schema test, and so does any layout kind other than the two accepted words.
  if (!layout.is_object()) return kRolePond;
  const json::Value* schema = layout.find("schema");
  const json::Value* kind = layout.find("layout");
  const bool schema_ok = schema && schema->as_number() && schema->as_number()->is_integer_form() &&
                         schema->as_number()->as_i64() == 2;
  const bool kind_ok = kind && kind->as_string() && (*kind->as_string() == "single" || *kind->as_string() == "independent");
  if (!schema_ok || !kind_ok) return kRolePond;
  const json::Value* owner = layout.find("ownerDisplayId");
  if (!owner || !owner->as_string()) return kRolePond;
  // Plain string equality, e.g. ownerDisplayId "A" with compare "A" gives owner, and with compare
  // "B" gives pond.
  return *owner->as_string() == compare ? kRoleOwner : kRolePond;
}

}  // namespace

std::uint8_t choose_instance_role(const RoleSources& s, const std::optional<std::string>& display_id) {
  // An unset switch function and a switch that answers false both lead to pond.
  if (!s.multidisplay_enabled || !s.multidisplay_enabled()) return kRolePond;
  if (!s.data_dir || !s.read_layout || !s.read_journal || !s.check_recovery) return kRolePond;
  auto dir = s.data_dir();
  if (!dir) return kRolePond;
  auto layout = s.read_layout(*dir);
  if (!layout) return kRolePond;
  auto journal = s.read_journal(*dir / "display-transfer");
  if (!journal) return kRolePond;

  std::string compare;
  if (!display_id) {
    // With no layout at all, the main host owns the state only when no journal exists either; a
    // leftover journal keeps it a pond.
    if (!layout->has_value()) return journal->has_value() ? kRolePond : kRoleOwner;
    // The main host stands for the layout's base display, as a transfer plan counts it, wherever it shows
    // while that display is gone: the owner's display keeps its own pond then, and one owner stays one.
    const json::Value* base = (*layout)->is_object() ? (*layout)->find("baseDisplayId") : nullptr;
    if (base && base->is_string()) {
      compare = *base->as_string();
    } else {
      // Reached only when the layout has no string baseDisplayId; the display selection then
      // stands in for it.
      if (!s.selected_display_id) return kRolePond;
      std::optional<std::string> selected = s.selected_display_id();
      if (!selected) return kRolePond;  // the union of all displays has no owner display
      compare = std::move(*selected);
    }
  } else {
    // A display pond never owns without a layout, whatever the journal says.
    if (!layout->has_value()) return kRolePond;
    compare = *display_id;
  }
  // The recovery check runs only once a layout exists; the no-layout owner case above returns
  // before it.
  if (!s.check_recovery(*journal, **layout)) return kRolePond;
  return role_from_layout(**layout, compare);
}

RoleSources default_role_sources() {
  RoleSources s;
  s.multidisplay_enabled = [] { return stores::multidisplay_enabled(); };
  // An unset host context is passed on as an error, which the caller turns into pond.
  s.data_dir = []() -> base::Result<std::filesystem::path> {
    auto context = app::host_context();
    if (!context) return base::err(context.error());
    return context->data_dir;
  };
  s.selected_display_id = []() -> std::optional<std::string> {
    if (auto chosen = stores::display_select().display) return chosen->id;
    return std::nullopt;
  };
  s.read_layout = [](const std::filesystem::path& dir) { return stores::read_display_layout(dir); };
  s.read_journal = [](const std::filesystem::path& journal_dir) { return read_transfer_journal(journal_dir); };
  s.check_recovery = [](const std::optional<json::Value>& journal, const json::Value& layout) {
    return check_transfer_recovery(journal, layout);
  };
  return s;
}

namespace {
struct SourcesCell {
  std::mutex mu;
  RoleSources sources = default_role_sources();
};
SourcesCell& sources_cell() {
  // A function-local static, so the cell and its default sources are built once, on the first call
  // from any thread.
  static base::NoDestructor<SourcesCell> cell;
  return *cell;
}
}  // namespace

void set_role_sources(RoleSources sources) {
  SourcesCell& cell = sources_cell();
  std::lock_guard<std::mutex> lk(cell.mu);
  cell.sources = std::move(sources);
}

RoleSources role_sources() {
  SourcesCell& cell = sources_cell();
  std::lock_guard<std::mutex> lk(cell.mu);
  // Hands out a copy, so callers run the functions without the mutex, and a later set_role_sources
  // does not change a copy already taken.
  return cell.sources;
}

}  // namespace host

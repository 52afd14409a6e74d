#include "stores/displays.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "core/attach_log.h"
#include "base/fs.h"
#include "base/mutex.h"
#include "base/once.h"
#include "base/text.h"
#include "platform/monitor.h"
#include "stores/display_layout.h"

namespace stores {
namespace {

json::Value int_value(std::int64_t i) { return json::Value::integer(i); }

json::Value rect_px(const platform::Rect& r) {
  json::Object o;
  o["x"] = int_value(r.left);
  o["y"] = int_value(r.top);
  o["width"] = int_value(r.width());
  o["height"] = int_value(r.height());
  return json::Value(std::move(o));
}

// The first primary display, else the first display; nullptr for none.
const DisplayInfo* primary_or_first(const std::vector<DisplayInfo>& displays) {
  for (const DisplayInfo& d : displays)
    if (d.primary) return &d;
  return displays.empty() ? nullptr : &displays.front();
}

// The base display of the last layout of a folder that could be used. A layout file that cannot be used
// any more (damaged, too large, of an unknown schema: the user's or another program's edit, or a write under
// way) keeps the main host where that layout put it, as the pond fleet keeps its ponds, rather than spreading
// it over every display until the file is mended.
struct KeptLayoutBase {
  Path folder;
  std::string base_id;
};
std::mutex& kept_base_mu() {
  static base::NoDestructor<std::mutex> mu;
  return *mu;
}
std::optional<KeptLayoutBase>& kept_base() {
  static base::NoDestructor<std::optional<KeptLayoutBase>> kept;
  return *kept;
}

// The files of one documents folder, worked out once: the selection is made several times a second.
struct FolderFiles {
  Path folder;
  Path layout;
  Path selection;
};
std::shared_ptr<const FolderFiles> files_of(const Path& folder) {
  static base::NoDestructor<std::mutex> mu;
  static base::NoDestructor<std::shared_ptr<const FolderFiles>> last;
  std::lock_guard<std::mutex> lk(*mu);
  if (!*last || (*last)->folder.native() != folder.native()) {
    *last = std::make_shared<const FolderFiles>(FolderFiles{folder, folder / std::string(kDisplayLayoutFileName),
                                                            folder / std::string(kDisplaySelectionFileName)});
  }
  return *last;
}

std::optional<std::string> usable_layout_base(const Path& folder, std::string& kept_note) {
  auto read = read_display_layout_file(files_of(folder)->layout);
  std::lock_guard<std::mutex> lk(kept_base_mu());
  std::optional<KeptLayoutBase>& kept = kept_base();
  if (!read) {
    if (!kept || kept->folder != folder) return std::nullopt;  // nothing to keep: the selection file decides
    kept_note = " kept_after=" + base::text::log_escape(read.error());
    return kept->base_id;
  }
  kept.reset();
  if (!*read) return std::nullopt;
  const DisplayLayout& layout = **read;
  const json::Value* mode = layout.find("layout");
  const std::string* mode_text = mode ? mode->as_string() : nullptr;
  if (!mode_text || (*mode_text != "independent" && *mode_text != "single")) return std::nullopt;
  std::optional<std::string> base_id = layout_base_display_id(layout);
  if (base_id) kept = KeptLayoutBase{folder, *base_id};
  return base_id;
}

// The reason line of a layout's choice. The same choice is made several times a second, so the last line is
// kept and escaped again only when its parts change.
std::string layout_reason(const std::string& base_id, const std::string& effective, const std::string& kept_note) {
  struct Last {
    std::string base_id, effective, kept_note, reason;
  };
  static base::NoDestructor<base::Mutex<std::optional<Last>>> last;
  auto held = last->lock();
  if (!held.poisoned() && *held && (*held)->base_id == base_id && (*held)->effective == effective &&
      (*held)->kept_note == kept_note) {
    return (*held)->reason;
  }
  // The layout's ids come from the pages: the reason stays one line whatever they hold.
  std::string reason = fmt::format("layout_v2 base={} effective={}{}", base::text::log_escape(base_id), effective,
                                   kept_note);
  if (!held.poisoned()) *held = Last{base_id, effective, kept_note, reason};
  return reason;
}

std::optional<DisplaySelection> select_from_layout(const Path& folder, const std::vector<DisplayInfo>& displays) {
  std::string kept_note;
  const std::optional<std::string> base_id = usable_layout_base(folder, kept_note);
  if (!base_id) return std::nullopt;
  const DisplayInfo* chosen = nullptr;
  for (const DisplayInfo& d : displays) {
    if (d.id == *base_id) {
      chosen = &d;
      break;
    }
  }
  if (!chosen) chosen = primary_or_first(displays);
  if (!chosen) return std::nullopt;
  return DisplaySelection{*chosen, layout_reason(*base_id, chosen->id, kept_note)};
}

// The trimmed content of the selection file; none when it is missing, unreadable, not UTF-8 or blank.
std::optional<std::string> read_selection(const Path* log_folder) {
  if (!log_folder) return std::nullopt;
  // Read every 700 ms by the back-off: a file larger than any selection is not read whole.
  auto bytes = read_display_file(files_of(*log_folder)->selection, kDisplaySelectionCap);
  if (!bytes || !base::text::is_valid_utf8(*bytes)) return std::nullopt;
  const std::string_view trimmed = base::text::trim_ws(*bytes);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

bool display_info_from_monitor(platform::Hmonitor monitor, std::vector<DisplayInfo>& list) {
  auto info = platform::get_monitor_info(monitor);
  if (!info) return true;  // left out; the others still count

  DisplayInfo d;
  d.device = info->device;
  if (!d.device.empty()) {
    auto device = platform::enum_display_device_interface(d.device);
    if (device && !device->device_id.empty()) {
      d.id = device->device_id;
      d.name = device->device_string;
    } else {
      d.id = d.device;
    }
  }
  auto dpi = platform::get_dpi_for_monitor(monitor);
  d.dpi = dpi && *dpi != 0 ? *dpi : 96;
  d.identity_quality = d.id != d.device ? "interface" : "session";
  d.rect = info->rect;
  d.work_area = info->work;
  d.monitor = monitor;
  d.primary = info->primary;
  d.number = 0;
  list.push_back(std::move(d));
  return true;
}

void order_displays(std::vector<DisplayInfo>& displays) {
  const auto before = [](const DisplayInfo& a, const DisplayInfo& b) {
    if (a.primary != b.primary) return a.primary;
    if (a.rect.left != b.rect.left) return a.rect.left < b.rect.left;
    return a.rect.top < b.rect.top;
  };
  // The system mostly lists the monitors in this order already: no sort buffer then.
  if (!std::is_sorted(displays.begin(), displays.end(), before)) {
    std::stable_sort(displays.begin(), displays.end(), before);
  }
  for (std::size_t i = 0; i < displays.size(); ++i) displays[i].number = i + 1;
}

DisplayList read_displays() {
  std::vector<platform::Hmonitor> monitors = platform::enum_display_monitors();
  for (int attempt = 1;; ++attempt) {
    DisplayList list;
    for (platform::Hmonitor m : monitors) {
      const std::size_t before = list.displays.size();
      (void)display_info_from_monitor(m, list.displays);
      if (list.displays.size() == before) ++list.unreadable;
    }
    if (list.unreadable != 0 && attempt < kDisplayEnumerationAttempts) {
      std::vector<platform::Hmonitor> now = platform::enum_display_monitors();
      if (now != monitors) {
        monitors = std::move(now);
        continue;
      }
    }
    order_displays(list.displays);
    return list;
  }
}

std::vector<DisplayInfo> enumerate_displays() { return read_displays().displays; }

std::string describe_display(const DisplayInfo& d) {
  // {fmt} prints a double as its shortest round-trip text, without ".0" when it is whole.
  const double scale = static_cast<double>(d.dpi) / 96.0 * 100.0;
  return fmt::format("{}: {}x{} @({},{}) \u00b7 dpi={}({}%){} \u00b7 id={} \u00b7 dev={}", d.number, d.rect.width(),
                     d.rect.height(), d.rect.left, d.rect.top, d.dpi, scale, d.primary ? " \u00b7 primary" : "", d.id,
                     d.device);
}

json::Value displays_to_json(const std::vector<DisplayInfo>& displays) {
  json::Array out;
  out.reserve(displays.size());
  for (const DisplayInfo& d : displays) {
    json::Object o;
    o["index"] = json::Value::unsigned_integer(d.number);
    o["id"] = json::Value(d.id);
    o["device"] = json::Value(d.device);
    o["name"] = json::Value(d.name);
    o["rect"] = json::Value(json::Array{int_value(d.rect.left), int_value(d.rect.top), int_value(d.rect.right),
                                        int_value(d.rect.bottom)});
    o["width"] = int_value(d.rect.width());
    o["height"] = int_value(d.rect.height());
    o["dpi"] = json::Value::unsigned_integer(d.dpi);
    o["boundsPx"] = rect_px(d.rect);
    o["workAreaPx"] = rect_px(d.work_area);
    o["identityQuality"] = json::Value(d.identity_quality);
    o["primary"] = json::Value(d.primary);
    out.push_back(json::Value(std::move(o)));
  }
  return json::Value(std::move(out));
}

json::Value displays_json() { return displays_to_json(enumerate_displays()); }

std::optional<Path> display_selection_path(const std::optional<Path>& log_folder) {
  if (!log_folder) return std::nullopt;
  return *log_folder / std::string(kDisplaySelectionFileName);
}

namespace {

DisplaySelection select_display_in(const Path* log_folder, const std::vector<DisplayInfo>& displays) {
  if (multidisplay_enabled() && log_folder) {
    if (auto chosen = select_from_layout(*log_folder, displays)) return std::move(*chosen);
  }

  if (const std::optional<std::string> selected = read_selection(log_folder)) {
    if (*selected == "all") return {std::nullopt, "selected=all(union)"};
    for (const DisplayInfo& d : displays) {
      if (d.id == *selected) return {d, fmt::format("selected display {} \u00b7 {}", d.number, describe_display(d))};
    }
    if (const DisplayInfo* fallback = primary_or_first(displays)) {
      return {*fallback, fmt::format("previous display missing (id={}) fallback to {} \u00b7 {}",
                                     base::text::log_escape(*selected),
                                     fallback->number, describe_display(*fallback))};
    }
    return {std::nullopt, "previous display missing, none enumerated fallback=all"};
  }

  if (displays.empty()) return {std::nullopt, "no_display_enum fallback=all"};
  return {std::nullopt, fmt::format("default=all(union) count={} (same as 0.1.10 / WE)", displays.size())};
}

}  // namespace

DisplaySelection select_display(const std::optional<Path>& log_folder, const std::vector<DisplayInfo>& displays) {
  return select_display_in(log_folder ? &*log_folder : nullptr, displays);
}

DisplaySelection display_select() { return display_select(enumerate_displays()); }

DisplaySelection display_select(const std::vector<DisplayInfo>& displays) {
  return select_display_in(app::documents_folder(), displays);
}

std::optional<DisplaySelection> layout_display_select(const std::vector<DisplayInfo>& displays) {
  const std::optional<Path> folder = app::documents_dir();
  if (!multidisplay_enabled() || !folder) return std::nullopt;
  return select_from_layout(*folder, displays);
}

std::optional<Path> display_selection_path() { return display_selection_path(app::documents_dir()); }

std::string display_select_summary() {
  const std::vector<DisplayInfo> displays = enumerate_displays();
  return display_select_summary_of(select_display(app::documents_dir(), displays), displays);
}

std::string display_select_summary_of(const DisplaySelection& selection, const std::vector<DisplayInfo>& displays) {
  const char* options = displays.size() < 2 ? " all / display 1" : " all / every display";
  std::string list;
  if (displays.empty()) {
    list = "displays: none enumerated";
  } else {
    list = fmt::format("displays: {} total", displays.size());
    for (const DisplayInfo& d : displays) list += "\n  \u00b7 " + describe_display(d);
  }
  return fmt::format("display_select {}\n  current = {}\n  options: {}\n{}", selection.reason,
                     selection.display ? selection.display->id : std::string("all"), options, list);
}

}  // namespace stores

// The simulated shell's notification area. The shell keeps it, not the program: it lives in the simulation's
// folder, so every process of one simulation (a program and the successor it restarts into) sees the same
// icons, and an icon stays there until someone deletes it, also after the process that added it has ended.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "platform/process.h"
#include "platform/sim/control.h"
#include "platform/sim/framework_control.h"
#include "platform/sim/framework_internal.h"

namespace platform::sim::framework_detail {
namespace {

namespace simfw = platform::sim::framework;
using Icons = std::vector<simfw::AreaIcon>;

constexpr std::string_view kAreaFile = "notification-area.json";
// A handful of icons is a few hundred bytes; anything past this is not the area's.
constexpr std::size_t kAreaCap = 1 << 20;

std::mutex& area_mu() {
  static auto* const mu = new std::mutex();
  return *mu;
}

std::filesystem::path area_file() { return sim::sim_folder() / kAreaFile; }

// Caller holds area_mu. A missing or unreadable file is an empty area.
Icons read_locked() {
  Icons icons;
  auto bytes = base::fs::read_file_capped(area_file(), kAreaCap);
  if (!bytes) return icons;
  auto parsed = json::parse(*bytes);
  const json::Array* list = parsed ? parsed->as_array() : nullptr;
  if (!list) return icons;
  for (const json::Value& v : *list) {
    const json::Value* owner = v.find("owner");
    const json::Value* window = v.find("window");
    const json::Value* id = v.find("id");
    const json::Value* tooltip = v.find("tooltip");
    if (!owner || !owner->as_number() || !window || !window->as_number() || !id || !id->as_string() ||
        !tooltip || !tooltip->as_string()) {
      continue;
    }
    simfw::AreaIcon icon;
    icon.owner = static_cast<std::uint32_t>(owner->as_number()->as_u64().value_or(0));
    icon.window = Hwnd{static_cast<std::uintptr_t>(window->as_number()->as_u64().value_or(0))};
    icon.id = *id->as_string();
    icon.tooltip = *tooltip->as_string();
    icons.push_back(std::move(icon));
  }
  return icons;
}

// Caller holds area_mu. Through a temporary and a rename, so another process never reads half an area.
void write_locked(const Icons& icons) {
  json::Array list;
  for (const simfw::AreaIcon& icon : icons) {
    list.push_back(json::Object{{"owner", json::Value::integer(icon.owner)},
                                {"window", json::Value::integer(static_cast<std::int64_t>(icon.window.raw))},
                                {"id", icon.id},
                                {"tooltip", icon.tooltip}});
  }
  const std::filesystem::path file = area_file();
  if (!base::fs::create_dir_all(file.parent_path())) return;
  const std::filesystem::path temp = base::fs::temp_path_for(file);
  if (!base::fs::write_file(temp, json::write_compact(json::Value(std::move(list))))) return;
  if (!base::fs::rename_replace(temp, file)) (void)base::fs::remove_file(temp);
}

// Applies `change` to the area; writes it back only when `change` answers that it changed something.
template <typename Change>
void change_area(Change change) {
  std::lock_guard<std::mutex> lk(area_mu());
  Icons icons = read_locked();
  if (change(icons)) write_locked(icons);
}

auto same_icon(std::uint32_t owner, Hwnd window, std::string_view id) {
  return [owner, window, id](const simfw::AreaIcon& icon) {
    return icon.owner == owner && icon.window == window && icon.id == id;
  };
}

std::uint32_t this_process() { return platform::process::current_pid(); }

}  // namespace

void area_add(Hwnd window, std::string_view id, std::string_view tooltip) {
  change_area([&](Icons& icons) {
    std::erase_if(icons, same_icon(this_process(), window, id));
    icons.push_back({this_process(), window, std::string(id), std::string(tooltip)});
    return true;
  });
}

void area_set_tooltip(Hwnd window, std::string_view id, std::string_view tooltip) {
  change_area([&](Icons& icons) {
    auto it = std::ranges::find_if(icons, same_icon(this_process(), window, id));
    if (it == icons.end() || it->tooltip == tooltip) return false;
    it->tooltip = std::string(tooltip);
    return true;
  });
}

void area_delete(Hwnd window, std::string_view id) {
  change_area([&](Icons& icons) { return std::erase_if(icons, same_icon(this_process(), window, id)) > 0; });
}

void area_delete_own() {
  change_area([](Icons& icons) {
    return std::erase_if(icons, [](const simfw::AreaIcon& icon) { return icon.owner == this_process(); }) > 0;
  });
}

void area_clear() {
  std::lock_guard<std::mutex> lk(area_mu());
  (void)base::fs::remove_file(area_file());
}

}  // namespace platform::sim::framework_detail

namespace platform::sim::framework {

std::vector<AreaIcon> notification_area() {
  std::lock_guard<std::mutex> lk(framework_detail::area_mu());
  return framework_detail::read_locked();
}

}  // namespace platform::sim::framework

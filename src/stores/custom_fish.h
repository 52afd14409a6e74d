// Custom fish requests: the one handler behind the page command `yib_custom_fish`, which the panels call
// through the invoke dispatcher and the pond pages through the host bridge. It keeps the custom-fish
// documents of one data folder in memory for the life of the process (behind the custom-fish state lock),
// computes how many custom fish each display may hold, lets a pond page grow the fish of its display, lets
// the panels place, park, locate and re-catalog fish and take back designs a recovery set aside, persists
// every change and tells the affected pond pages with the page event "yib-custom-fish-change".
//
// The host registry lies above this layer: its instances and the host task queue are reached through the
// services installed at start-up. Lock order: the custom-fish state lock before the host registry and
// before the settings store lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "stores/custom_fish_files.h"

namespace stores {

inline constexpr std::string_view kCustomBusy = "CUSTOM_BUSY";
inline constexpr std::string_view kCustomSourceNotReady = "CUSTOM_SOURCE_NOT_READY";
inline constexpr std::string_view kCustomHostRequired = "CUSTOM_HOST_REQUIRED";
inline constexpr std::string_view kCustomPanelRequired = "CUSTOM_PANEL_REQUIRED";
inline constexpr std::string_view kCustomOperationUnknown = "CUSTOM_OPERATION_UNKNOWN";

// How the host registry names a pond host instance: its window handle and registration generation.
struct PondKey {
  std::int64_t handle = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const PondKey&, const PondKey&) = default;
};

// A registered pond host instance as the registry lists it.
struct PondInstance {
  std::string instance_id;  // a display id, or "legacy" for the main wallpaper host
  PondKey key;
  bool ready = false;
  std::uint8_t role = 0;
};

struct CustomFishHostServices {
  // Copies of the registered instances; the registry's text ("REGISTRY_UNAVAILABLE") when its lock is
  // poisoned. Empty: no instance is registered.
  std::function<base::Result<std::vector<PondInstance>>()> instances;
  // Queues a script for the page of one instance on its host thread.
  std::function<base::Result<void>(PondKey key, std::string script)> post_page_script;
};

// Replaces the services (start-up; tests).
void set_custom_fish_host_services(CustomFishHostServices services);

// Answers one request. `caller` is the calling pond host (the bridge), none for a panel (the invoke
// dispatcher). The answer is the `CustomFishAnswer`, or {schema, displays} for "capacity"; failures are
// the codes beginning "CUSTOM_", "REGISTRY_UNAVAILABLE", "INSTANCE_STALE", "DISPLAY_UNAVAILABLE",
// "NO_DISPLAYS" and the texts of the stores read. A failed request leaves the documents as they were.
base::Result<json::Value> custom_fish_request(const std::filesystem::path& data_dir, const json::Value& request,
                                              std::optional<PondKey> caller);

// The display a host instance shows: its instance id, or for "legacy" the display the main wallpaper
// covers (the selected one, else the primary one, else "NO_DISPLAYS"). "CUSTOM_SOURCE_NOT_READY" for a role
// with bit 0 set; "INSTANCE_STALE" for an instance that is not registered.
base::Result<std::string> instance_display_id(PondKey key);

// The notice of a panel change and the displays it concerns; none for other operations.
struct CustomFishLease {
  json::Value notice;
  std::set<std::string> displays;
};
std::optional<CustomFishLease> make_custom_fish_lease(const json::Value& request, const std::vector<Fish>& before,
                                                      const std::vector<Fish>& after);

// Forgets the loaded documents, the legacy-settings cache and the lock's poison; the lease counter stays.
void reset_custom_fish_for_testing();
// Runs `hook` in every request that writes, just before its writes, with the state held (empty: none).
void set_custom_fish_write_hook_for_testing(std::function<void()> hook);

}  // namespace stores

// The pond fleet: in multi-display mode one further pond (a host thread of its own, with its own window and
// page) on every display that the display layout enables, other than the main host's. One thread,
// "yib-display-fleet", repeats a cycle every 500 ms: it reads the layout, works out the wanted displays,
// starts missing ponds (waiting up to 15 s for each), keeps each pond's geometry in step with its display,
// marks a pond unavailable when its display went away and tears it down when it stays away, tears down ponds
// no longer wanted, restarts lost or failed ponds with a growing delay, and feeds every further pond its
// pause reasons (the main pond never gets any).
//
// FleetState belongs to the fleet thread alone. The host registry is held only to look instances up; posts,
// starts and file reads happen with it released.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/changed_file.h"
#include "base/result.h"
#include "host/coordinator.h"
#include "platform/types.h"
#include "stores/displays.h"

namespace host {

inline constexpr std::string_view kFleetThreadName = "yib-display-fleet";
inline constexpr std::int64_t kFleetCycleMs = 500;
inline constexpr std::int64_t kPondReadyWaitMs = 15'000;
inline constexpr std::uint64_t kUnavailableGraceMs = 30'000;
inline constexpr std::uint64_t kHealthyResetMs = 60'000;
// Unchanged pause reasons are posted again this often, so a pond whose page lost one still learns it.
inline constexpr std::uint64_t kPauseResendMs = 10'000;
// The file a page folder holds when its pages speak the multi-pond protocol.
inline constexpr std::string_view kInstancePolicyFile = "src/platform/instance-policy.js";

// ---- records ----

// One display as the fleet compares it between cycles.
struct DisplaySnapshot {
  std::string id;
  platform::Rect monitor;
  platform::Rect work;
  std::int32_t dpi = 96;
  friend bool operator==(const DisplaySnapshot&, const DisplaySnapshot&) = default;
};

struct FleetPond {
  std::optional<std::uint64_t> unavailable_since_ms;  // set while its display is gone
  DisplaySnapshot snapshot;                           // the display it was last started or laid out on
  InstanceKey key;
  std::uint64_t healthy_since_ms = 0;
};

struct RestartBackoff {
  std::uint64_t next_attempt_ms = 0;
  std::uint32_t failures = 0;  // saturating
};

// The pause reasons last posted to one pond.
struct PostedPause {
  std::map<std::string, bool, std::less<>> values;
  std::uint64_t full_send_ms = 0;  // when every reason was last posted
};

// The pause settings of the pages ("pauseOnFullscreen", "pauseOnMaximized" of the mirrored settings).
struct PauseSettings {
  bool on_fullscreen = false;
  bool on_maximized = false;
};

// What the fleet uses of the display layout.
struct FleetLayout {
  std::vector<std::string> enabled;  // validate_display_layout's list; empty without a file
  std::optional<std::string> owner;  // ownerDisplayId, when text
  std::optional<std::string> base;   // layout_base_display_id
  bool independent = false;
};
// The layout is read every cycle, but parsed only when its bytes changed (the read itself answers from the
// last one after a stat while the file is unchanged and settled).
struct FleetLayoutCache {
  std::optional<std::string> bytes;  // what `parsed` was parsed from
  // The stamp of the file `bytes` were read from, kept once settled: while the file keeps it, a cycle looks at
  // the file once and reads nothing.
  std::optional<base::fs::FileStamp> stamp;
  base::Result<FleetLayout> parsed = FleetLayout{};
  std::optional<FleetLayout> last_good;  // of the last cycle whose layout could be used
  std::uint64_t parses = 0;
};
// The pause settings are kept while the files they come from (the store mirror, the settings document and
// their backups) keep their stamps, are settled, and this process wrote none of them.
struct PauseCache {
  std::filesystem::path data_dir;                // the folder `files` are in
  std::vector<std::filesystem::path> files;      // the files the settings come from, in a fixed order
  std::vector<std::optional<base::fs::FileStamp>> stamps;
  std::uint64_t generation = 0;
  bool kept = false;
  PauseSettings settings;
  std::uint64_t reads = 0;
};

struct FleetState {
  std::map<std::string, FleetPond, std::less<>> ponds;         // by display id
  std::map<std::string, RestartBackoff, std::less<>> backoff;  // by display id; outlives the pond record
  std::uint64_t unavailable_grace_ms = kUnavailableGraceMs;
  // The alive flag of the newest pond thread started for each display: a thread that never reported in
  // time lives on by itself, and no second one starts for its display until it has ended.
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> threads;
  std::map<InstanceKey, PostedPause> posted;
  // Across cycles.
  std::vector<std::string> wanted;
  std::string last_config_error;
  // The main host's display as chosen over the last list of monitors that could all be read, and since when
  // some listed monitor could not be read.
  std::optional<stores::DisplaySelection> last_selection;
  std::optional<std::uint64_t> unreadable_since_ms;
  FleetLayoutCache layout;
  PauseCache pause;
  // The main host's display at the last cycle (none: the union); unset before the first.
  std::optional<std::optional<std::string>> main_display;
  // The layout's owner display (not the base) while it is gone: since when, whether the fleet has looked
  // before (gone at the first look: adopted at once), and the last adoption error logged.
  std::optional<std::uint64_t> owner_gone_since_ms;
  bool owner_looked = false;
  std::string last_adopt_error;
};

// ---- neighbours (installed once at start-up) ----

struct PondCoverage {
  bool fullscreen = false;
  bool maximized = false;  // also set when fullscreen is
};

struct FleetServices {
  // The shell is stopping the host (teardown). Unset: never.
  std::function<bool()> stopping;
  // Whether the wallpaper is shown (the tray's hide item). Unset: shown.
  std::function<bool()> wallpaper_visible;
  // For each display rectangle, in order: full screen and maximized on the monitor that holds its centre, a
  // D3D full-screen program in the foreground on that display counting as full screen; one look at the
  // windows answers them all. Unset: neither.
  std::function<std::vector<PondCoverage>(const std::vector<platform::Rect>& displays)> coverage;
};
void set_fleet_services(FleetServices services);
// A copy of the installed services.
FleetServices fleet_services();

// ---- the steps ----

// `display-layout.v2.json` in the data folder, read whole but never more than the cap plus one byte, and
// parsed only when its bytes differ from the cache's: no file is an empty list; "LAYOUT_TOO_LARGE", the
// parser's or the system's text, or the layout's validation code otherwise.
base::Result<FleetLayout> read_fleet_layout(FleetLayoutCache& cache, const std::filesystem::path& data_dir);
// The enabled display ids alone, without a cache.
base::Result<std::vector<std::string>> fleet_layout_enabled(const std::filesystem::path& data_dir);

// The pause settings of the store mirror of the data folder, read and parsed once, and only when the files
// they come from changed; any failure on the way makes a setting false.
PauseSettings read_pause_settings(PauseCache& cache, const std::filesystem::path& data_dir);

// One reconcile over the wanted ids and the displays now (`now_ms` is the fleet's clock, taken once).
// Answers the errors of this call in order; never fails as a whole.
std::vector<std::string> reconcile_pond_fleet(FleetState& state, const std::vector<std::string>& wanted,
                                              const std::vector<DisplaySnapshot>& displays, std::uint64_t now_ms,
                                              const std::filesystem::path& page_folder, std::string_view version);

// One pause-reason post the fleet makes.
struct PausePost {
  InstanceKey key;
  std::string reason;
  bool on = false;
};
// The posts of one cycle: "covered" (for ponds whose display is listed), "locked", "sleep" and
// "displayOff" for every registered instance but the main host, each only when it differs from what was
// last posted to that pond, or all of them when the last full send is kPauseResendMs old.
std::vector<PausePost> fleet_pause_posts(FleetState& state, const std::vector<HostInstance>& instances,
                                         const std::vector<DisplaySnapshot>& displays, PauseSettings settings,
                                         std::uint8_t suspend_bits, std::uint64_t now_ms);

// One whole cycle (layout, wanted list, displays, reconcile, pause reasons), logging its errors.
void pond_fleet_cycle(FleetState& state, const std::filesystem::path& page_folder, std::string_view version,
                      std::uint64_t now_ms);

// The thread body: cycles every 500 ms (at once after a display change) until the shell stops the host,
// then tears every fleet pond down. The layout and the pages' settings are looked at every cycle, since
// another program may write them at any time; their stamps keep an unchanged cycle cheap.
void pond_fleet_loop(std::filesystem::path page_folder, std::string version);

// Clears the services. Tests only.
void reset_fleet_for_testing();

}  // namespace host

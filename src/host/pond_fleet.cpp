#include "host/pond_fleet.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>

#include "base/channel.h"
#include "base/clock.h"
#include "base/cond.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/once.h"
#include "base/thread.h"
#include "core/data_dir.h"
#include "host/host_log.h"
#include "host/display_transfer.h"
#include "host/host_window.h"
#include "host/role_choice.h"
#include "host/suspend_reasons.h"
#include "host/task_queue.h"
#include "stores/display_layout.h"
#include "stores/displays.h"
#include "stores/settings_store.h"
#include "stores/store_mirror.h"

namespace host {

namespace {

struct ServicesCell {
  std::mutex mu;
  std::shared_ptr<const FleetServices> services = std::make_shared<FleetServices>();
};
ServicesCell& services_cell() {
  static base::NoDestructor<ServicesCell> cell;
  return *cell;
}
std::shared_ptr<const FleetServices> installed_fleet_services() {
  std::lock_guard<std::mutex> lk(services_cell().mu);
  return services_cell().services;
}

bool stopping() {
  const auto s = installed_fleet_services();
  return s->stopping && s->stopping();
}

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

DisplaySnapshot snapshot_of(const stores::DisplayInfo& d) {
  return DisplaySnapshot{d.id, d.rect, d.work_area, static_cast<std::int32_t>(d.dpi)};
}

void raise_backoff(FleetState& state, const std::string& id, std::uint64_t now) {
  RestartBackoff& b = state.backoff[id];
  const std::uint32_t n = b.failures;
  const std::uint64_t delay = std::min<std::uint64_t>(1000ull << std::min<std::uint32_t>(n, 6), 60'000);
  b.next_attempt_ms = add_sat(now, delay);
  if (b.failures != std::numeric_limits<std::uint32_t>::max()) ++b.failures;
}

std::optional<InstanceKey> lookup_key(InstanceKey key) {
  auto registry = lock_host_registry();
  if (!registry) return std::nullopt;
  auto found = lookup_instance(**registry, key);
  if (!found) return std::nullopt;
  return found->key();
}

// Starting the pond of one display; blocks for up to 15 s while the thread reports.
base::Result<FleetPond> start_pond(FleetState& state, const std::string& id, const DisplaySnapshot& snapshot,
                                   std::uint64_t now, const std::filesystem::path& page_folder,
                                   std::string_view version) {
  if (stopping()) return base::err("HOST_STOPPING");
  if (!base::fs::is_file(page_folder / std::string(kInstancePolicyFile))) {
    return base::err("FRONTEND_PROTOCOL_UNSUPPORTED");
  }
  const auto displays = stores::enumerate_displays();
  if (std::none_of(displays.begin(), displays.end(), [&](const stores::DisplayInfo& d) { return d.id == id; })) {
    return base::err("DISPLAY_UNAVAILABLE");
  }
  if (auto it = state.threads.find(id); it != state.threads.end()) {
    if (it->second->load()) return base::err("DISPLAY_POND_STILL_RUNNING");
    state.threads.erase(it);
  }

  auto alive = std::make_shared<std::atomic<bool>>(true);
  auto [tx, rx] = base::oneshot<HostStartReport>();
  auto spawned = base::spawn(std::string(kDisplayPondThreadName),
                             [alive, folder = page_folder, version = std::string(version), id, tx = std::move(tx)]() mutable {
                               display_pond_thread(std::move(folder), std::move(version), std::move(tx), id);
                               alive->store(false);
                             });
  if (!spawned) return base::err(spawned.error());
  spawned->detach();
  state.threads[id] = alive;

  base::Result<platform::Hwnd> window = base::err(std::string());
  {
    auto got = rx.recv_timeout(kPondReadyWaitMs);
    if (!got) return base::err(std::string(base::recv_error_text(got.error())));
    window = std::move(*got);
  }  // the receiving end goes here: a late report finds it closed and the thread ends its window
  if (!window) return base::err(window.error());

  InstanceKey key;
  {
    auto registry = lock_host_registry();
    if (!registry) return base::err(registry.error());
    auto it = (**registry).instances.find(static_cast<std::int64_t>(window->raw));
    if (it == (**registry).instances.end()) return base::err(std::string(kInstanceUnavailable));
    key = it->second.key();
  }
  if (stopping()) {
    (void)post_host_task(key, Teardown{});
    return base::err("HOST_STOPPING");
  }
  const auto s = installed_fleet_services();
  const bool visible = !s->wallpaper_visible || s->wallpaper_visible();
  if (auto posted = post_host_task(key, SetVisible{visible}); !posted) return base::err(posted.error());
  return FleetPond{std::nullopt, snapshot, key, now};
}

// The fleet's own clock: milliseconds since the thread started.
std::uint64_t fleet_now(std::int64_t started) {
  const std::int64_t d = base::clock::steady_ms() - started;
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

PauseSettings pause_settings_of(const json::Object& settings) {
  PauseSettings out;
  auto flag = [&](std::string_view name) {
    auto it = settings.find(name);
    return it != settings.end() && it->second.as_bool() && *it->second.as_bool();
  };
  out.on_fullscreen = flag("pauseOnFullscreen");
  out.on_maximized = flag("pauseOnMaximized");
  return out;
}

void log_config_error(FleetState& state, const std::string& error) {
  if (error == state.last_config_error) return;
  state.last_config_error = error;
  if (error == "LEGACY_OWNER_MUST_REMAIN_ENABLED" || error == "LEGACY_SPAN_ACTIVE") {
    host_line(error);
  } else {
    host_line("fleet config error=" + error);
  }
}

void erase_id(std::vector<std::string>& ids, const std::string& id) { std::erase(ids, id); }

// Where the main host stands, over this cycle's monitors. A monitor that the system lists but whose
// information cannot be read is left out of the list, and a choice made without it can name another display
// or all of them, which would tear every pond down for what is most likely a passing failure. While monitors
// are unreadable the last choice made over a whole list holds, for as long as a vanished display is waited
// for; after that the choice follows the list as it is.
stores::DisplaySelection main_host_selection(FleetState& state, const stores::DisplayList& list, std::uint64_t now) {
  if (list.unreadable == 0) {
    state.unreadable_since_ms.reset();
    state.last_selection = stores::display_select(list.displays);
    return *state.last_selection;
  }
  if (!state.unreadable_since_ms) state.unreadable_since_ms = now;
  if (state.last_selection && now - std::min(now, *state.unreadable_since_ms) < state.unavailable_grace_ms) {
    return *state.last_selection;
  }
  return stores::display_select(list.displays);
}

}  // namespace

void set_fleet_services(FleetServices s) {
  std::lock_guard<std::mutex> lk(services_cell().mu);
  services_cell().services = std::make_shared<const FleetServices>(std::move(s));
}

FleetServices fleet_services() {
  std::lock_guard<std::mutex> lk(services_cell().mu);
  return services_cell().services ? *services_cell().services : FleetServices{};
}

void reset_fleet_for_testing() { set_fleet_services({}); }

base::Result<FleetLayout> read_fleet_layout(FleetLayoutCache& cache, const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / std::string(stores::kDisplayLayoutFileName);
  // Taken before the read: a change after it shows as another stamp next cycle.
  auto stamp = base::fs::file_stamp(path);
  if (stamp && cache.stamp && *cache.stamp == *stamp && cache.bytes) return cache.parsed;
  cache.stamp.reset();
  if (!stamp && stamp.error().not_found()) {
    cache.bytes.reset();
    return FleetLayout{};
  }
  auto meta = base::fs::metadata(path);
  if (!meta || !meta->is_file) {
    cache.bytes.reset();
    return FleetLayout{};
  }
  auto bytes = stores::read_display_file(path, stores::kDisplayLayoutCap);
  if (!bytes) {
    cache.bytes.reset();
    if (bytes.error().not_found()) return FleetLayout{};
    if (bytes.error().kind == "FileTooLarge") return base::err("LAYOUT_TOO_LARGE");
    return base::err(bytes.error().text());
  }
  // A file written within the file clock's tick may change again without changing its stamp: its stamp is
  // kept only once it has settled.
  if (stamp && base::fs::stamp_settled(*stamp)) cache.stamp = *stamp;
  if (cache.bytes && *cache.bytes == *bytes) return cache.parsed;
  ++cache.parses;
  cache.bytes = std::move(*bytes);
  auto parsed = json::parse_detailed(*cache.bytes);
  if (const auto* bad = std::get_if<json::ParseError>(&parsed)) {
    cache.parsed = base::err(fmt::format("{} at byte {}", bad->reason, bad->offset));
    return cache.parsed;
  }
  const json::Value& doc = std::get<json::ParseResult>(parsed).value;
  auto enabled = stores::validate_display_layout(doc);
  if (!enabled) {
    cache.parsed = base::err(enabled.error());
    return cache.parsed;
  }
  FleetLayout layout;
  layout.enabled = std::move(*enabled);
  if (const json::Value* owner = doc.find("ownerDisplayId"); owner && owner->is_string()) layout.owner = *owner->as_string();
  layout.base = stores::layout_base_display_id(doc);
  const json::Value* kind = doc.find("layout");
  layout.independent = kind && kind->is_string() && *kind->as_string() == "independent";
  cache.parsed = std::move(layout);
  return cache.parsed;
}

base::Result<std::vector<std::string>> fleet_layout_enabled(const std::filesystem::path& data_dir) {
  FleetLayoutCache cache;
  auto layout = read_fleet_layout(cache, data_dir);
  if (!layout) return base::err(layout.error());
  return std::move(layout->enabled);
}

PauseSettings read_pause_settings(PauseCache& cache, const std::filesystem::path& data_dir) {
  if (cache.files.empty() || cache.data_dir != data_dir) {
    const std::filesystem::path store = data_dir / "store.json";
    const std::filesystem::path settings = data_dir / std::string(stores::kSettingsFileName);
    cache.files = {store, base::fs::backup_path_for(store), settings, base::fs::backup_path_for(settings)};
    cache.data_dir = data_dir;
    cache.kept = false;
  }
  std::vector<std::optional<base::fs::FileStamp>> stamps;
  stamps.reserve(cache.files.size());
  bool settled = true;
  for (const std::filesystem::path& file : cache.files) {
    auto stamp = base::fs::file_stamp(file);
    if (stamp) {
      settled = settled && base::fs::stamp_settled(*stamp);
      stamps.emplace_back(*stamp);
    } else {
      settled = settled && stamp.error().not_found();  // a file that cannot be looked at is read each time
      stamps.emplace_back(std::nullopt);
    }
  }
  const std::uint64_t generation = stores::store_mirror_generation();
  if (cache.kept && cache.stamps == stamps && cache.generation == generation) return cache.settings;

  ++cache.reads;
  auto mirror = stores::read_store_mirror_settings(data_dir, {"pauseOnFullscreen", "pauseOnMaximized"});
  cache.settings = mirror ? pause_settings_of(*mirror) : PauseSettings{};
  cache.stamps = std::move(stamps);
  cache.generation = generation;
  // A file written within the file clock's tick may change again without changing its stamp: it is read
  // again next cycle until it has settled.
  cache.kept = settled && mirror.has_value();
  return cache.settings;
}

std::vector<std::string> reconcile_pond_fleet(FleetState& state, const std::vector<std::string>& wanted_ids,
                                              const std::vector<DisplaySnapshot>& displays, std::uint64_t now,
                                              const std::filesystem::path& page_folder, std::string_view version) {
  std::vector<std::string> errors;
  // Views of the caller's ids and snapshots, which outlive this call: an unchanged cycle copies nothing.
  const std::set<std::string_view> wanted(wanted_ids.begin(), wanted_ids.end());

  std::map<std::string_view, const DisplaySnapshot*> by_id;
  std::set<std::string_view> ambiguous;
  for (const DisplaySnapshot& d : displays) {
    if (!by_id.emplace(d.id, &d).second) ambiguous.insert(d.id);
  }
  for (std::string_view id : ambiguous) {
    by_id.erase(id);
    errors.push_back("AMBIGUOUS_DISPLAY:" + std::string(id));
  }

  for (auto it = state.ponds.begin(); it != state.ponds.end();) {
    const std::string& id = it->first;
    FleetPond& pond = it->second;
    const bool is_wanted = wanted.contains(id);
    if (!lookup_key(pond.key)) {
      state.posted.erase(pond.key);
      if (is_wanted) raise_backoff(state, id, now);
      it = state.ponds.erase(it);  // `id` with it
      continue;
    }
    if (!pond.unavailable_since_ms && now - std::min(now, pond.healthy_since_ms) >= kHealthyResetMs) {
      state.backoff.erase(id);
    }
    auto display = by_id.find(id);
    bool remove = false;
    if (is_wanted && display != by_id.end()) {
      if (pond.unavailable_since_ms || !(pond.snapshot == *display->second)) {
        if (auto posted = post_host_task(pond.key, FleetRelayout{}); !posted) {
          errors.push_back(posted.error());
        } else {
          pond.snapshot = *display->second;
          if (pond.unavailable_since_ms) {
            if (auto r = set_pond_unavailable(pond.key, false); r) {
              pond.unavailable_since_ms.reset();
              pond.healthy_since_ms = now;
            } else {
              errors.push_back(r.error());
            }
          }
        }
      }
    } else if (is_wanted) {
      if (!pond.unavailable_since_ms) {
        if (auto r = set_pond_unavailable(pond.key, true); r) {
          pond.unavailable_since_ms = now;
        } else {
          errors.push_back(r.error());
        }
      } else if (now - std::min(now, *pond.unavailable_since_ms) >= state.unavailable_grace_ms) {
        if (auto r = teardown_pond(pond.key); r) {
          remove = true;
        } else {
          errors.push_back(r.error());
        }
      }
    } else {
      if (auto r = teardown_pond(pond.key); r) {
        remove = true;
      } else {
        errors.push_back(r.error());
      }
    }
    if (remove) {
      state.posted.erase(pond.key);
      it = state.ponds.erase(it);
    } else {
      ++it;
    }
  }

  for (auto it = state.backoff.begin(); it != state.backoff.end();) {
    it = wanted.contains(it->first) ? std::next(it) : state.backoff.erase(it);
  }

  for (std::string_view wanted_id : wanted) {
    if (state.ponds.contains(wanted_id)) continue;
    auto display = by_id.find(wanted_id);
    if (display == by_id.end()) continue;
    if (auto b = state.backoff.find(wanted_id); b != state.backoff.end() && b->second.next_attempt_ms > now) continue;
    const std::string id(wanted_id);
    auto started = start_pond(state, id, *display->second, now, page_folder, version);
    if (started) {
      state.ponds.emplace(id, std::move(*started));
    } else {
      raise_backoff(state, id, now);
      errors.push_back(started.error());
    }
  }
  return errors;
}

std::vector<PausePost> fleet_pause_posts(FleetState& state, const std::vector<HostInstance>& instances,
                                         const std::vector<DisplaySnapshot>& displays, PauseSettings settings,
                                         std::uint8_t suspend_bits, std::uint64_t now) {
  std::vector<PausePost> posts;
  const auto s = installed_fleet_services();
  // The display of each instance (none for the main host or a display not listed), and one coverage look
  // for all of them.
  std::vector<const DisplaySnapshot*> display_of;
  std::vector<platform::Rect> rects;
  display_of.reserve(instances.size());
  for (const HostInstance& inst : instances) {
    const DisplaySnapshot* found = nullptr;
    if (inst.instance_id != kLegacyInstanceId) {
      auto display = std::find_if(displays.begin(), displays.end(),
                                  [&](const DisplaySnapshot& d) { return d.id == inst.instance_id; });
      if (display != displays.end()) {
        found = &*display;
        rects.push_back(display->monitor);
      }
    }
    display_of.push_back(found);
  }
  std::vector<PondCoverage> coverage;
  if (s->coverage && !rects.empty()) coverage = s->coverage(rects);
  coverage.resize(rects.size());
  std::size_t next_coverage = 0;
  std::set<InstanceKey> seen;
  for (std::size_t i = 0; i < instances.size(); ++i) {
    const HostInstance& inst = instances[i];
    if (inst.instance_id == kLegacyInstanceId) continue;
    seen.insert(inst.key());
    std::vector<std::pair<std::string, bool>> values;
    if (display_of[i]) {
      const PondCoverage c = coverage[next_coverage++];
      bool covered = c.fullscreen && settings.on_fullscreen;
      if (!covered && settings.on_maximized) covered = c.maximized || c.fullscreen;
      values.emplace_back("covered", covered);
    }
    values.emplace_back("locked", (suspend_bits & kSuspendLocked) != 0);
    values.emplace_back("sleep", (suspend_bits & kSuspendSleep) != 0);
    values.emplace_back("displayOff", (suspend_bits & kSuspendDisplayOff) != 0);

    auto [entry, fresh] = state.posted.try_emplace(inst.key());
    PostedPause& last = entry->second;
    const bool resend = fresh || now - std::min(now, last.full_send_ms) >= kPauseResendMs;
    if (resend) last.full_send_ms = now;
    for (auto& [reason, on] : values) {
      auto prev = last.values.find(reason);
      if (!resend && prev != last.values.end() && prev->second == on) continue;
      last.values[reason] = on;
      posts.push_back(PausePost{inst.key(), reason, on});
    }
  }
  std::erase_if(state.posted, [&](const auto& kv) { return !seen.contains(kv.first); });
  return posts;
}

namespace {

// The layout's owner display when a further pond holds the game there (not the base display, enabled): it
// keeps that pond even while the main host, its base display gone, falls back onto the same display.
std::optional<std::string> owner_pond_display(const FleetLayout* layout) {
  if (!layout || !layout->owner || !layout->base || *layout->owner == *layout->base) return std::nullopt;
  if (std::find(layout->enabled.begin(), layout->enabled.end(), *layout->owner) == layout->enabled.end()) {
    return std::nullopt;
  }
  return layout->owner;
}

// The owner display of the layout gone (at the fleet's first look, or for the grace period while it runs,
// and its pond gone): the main host adopts the game through the journaled path.
void adopt_gone_owner(FleetState& state, const FleetLayout* layout, const stores::DisplayList& list,
                      const std::filesystem::path& data_dir, std::uint64_t now) {
  const bool first_look = !std::exchange(state.owner_looked, true);
  std::vector<std::string> present;
  for (const stores::DisplayInfo& d : list.displays) present.push_back(d.id);
  const bool gone = layout && layout->independent && layout->owner && layout->base && *layout->owner != *layout->base &&
                    std::find(present.begin(), present.end(), *layout->owner) == present.end();
  if (!gone || list.unreadable != 0) {
    state.owner_gone_since_ms.reset();
    return;
  }
  if (!state.owner_gone_since_ms) state.owner_gone_since_ms = now;
  const bool waited = now - std::min(now, *state.owner_gone_since_ms) >= state.unavailable_grace_ms;
  if ((!first_look && !waited) || state.ponds.contains(*layout->owner)) return;
  auto adopted = adopt_absent_owner(data_dir, *layout->base, present);
  if (adopted) {
    state.last_adopt_error.clear();
    state.owner_gone_since_ms.reset();
    return;
  }
  if (adopted.error() != state.last_adopt_error) {
    state.last_adopt_error = adopted.error();
    host_line("fleet error=owner_adopt " + adopted.error());
  }
}

// No instance registered as the game's owner while the layout names one (it could not be read when they
// registered): the roles are derived again from the layout and the journal, as recovery derives them, and a
// ready owner takes the lease. Reads files only in that state.
void derive_missing_owner() {
  const std::vector<HostInstance> instances = list_instances();
  const auto owns = [](const HostInstance& inst) { return inst.role == kRoleOwner; };
  if (instances.empty() || std::any_of(instances.begin(), instances.end(), owns)) return;
  const RoleSources sources = role_sources();
  for (const HostInstance& inst : instances) {
    const std::optional<std::string> display =
        inst.instance_id == kLegacyInstanceId ? std::nullopt : std::optional<std::string>(inst.instance_id);
    if (choose_instance_role(sources, display) != kRoleOwner) continue;
    auto registry = lock_host_registry();
    if (!registry) return;
    Coordinator& c = **registry;
    const std::vector<HostInstance> now = list_instances(c);
    if (c.pending_transfer || std::any_of(now.begin(), now.end(), owns)) return;
    if (!set_instance_role(c, inst.key(), kRoleOwner)) return;
    auto found = lookup_instance(c, inst.key());
    const bool ready = found && found->ready;
    auto epoch = ready ? acquire_game_lease(c, inst.key()) : base::Result<std::uint64_t>(0);
    host_line(fmt::format("fleet owner_derived instance={} lease={}", inst.instance_id,
                          epoch ? std::to_string(*epoch) : epoch.error()));
    return;
  }
}

}  // namespace

void pond_fleet_cycle(FleetState& state, const std::filesystem::path& page_folder, std::string_view version,
                      std::uint64_t now) {
  // 1-3. The layout and the wanted list.
  std::optional<std::string> config_error;
  std::optional<FleetLayout> layout;
  std::optional<std::filesystem::path> data_dir;
  if (auto context = app::host_context(); !context) {
    config_error = context.error();
  } else if (data_dir = context->data_dir; auto read = read_fleet_layout(state.layout, *data_dir)) {
    layout = std::move(*read);
    state.layout.last_good = layout;
  } else {
    config_error = read.error();
  }
  // A layout that cannot be used keeps what the last usable one said.
  const FleetLayout* known = layout ? &*layout : state.layout.last_good ? &*state.layout.last_good : nullptr;
  const std::optional<std::string> owner_display = owner_pond_display(known);
  // One reading of the monitors serves the whole cycle.
  const stores::DisplayList list = stores::read_displays();
  const stores::DisplaySelection selection = main_host_selection(state, list, now);
  // A layout that changed under the program (another program wrote it, a backup was restored) moves the
  // main host as a display change would: it lays itself out again.
  std::optional<std::string> main_display;
  if (selection.display) main_display = selection.display->id;
  if (state.main_display && *state.main_display != main_display) {
    for (const HostInstance& inst : list_instances()) {
      if (inst.instance_id == kLegacyInstanceId) (void)post_host_task(inst.key(), FleetRelayout{});
    }
  }
  state.main_display = main_display;
  // The main host's display is never wanted, except the owner's, whose pond holds the game.
  auto drop_main = [&](std::vector<std::string>& ids, const std::string& main_id) {
    erase_id(ids, main_id);
    if (owner_display && *owner_display == main_id) ids.push_back(main_id);
  };
  if (layout) {
    const std::vector<std::string>& enabled = layout->enabled;
    if (selection.display) {
      const std::string& main_id = selection.display->id;
      drop_main(state.wanted, main_id);
      if (!enabled.empty() && std::find(enabled.begin(), enabled.end(), main_id) == enabled.end()) {
        config_error = "LEGACY_OWNER_MUST_REMAIN_ENABLED";
      } else {
        state.wanted = enabled;
        drop_main(state.wanted, main_id);
      }
    } else {
      state.wanted.clear();
      if (!enabled.empty()) config_error = "LEGACY_SPAN_ACTIVE";
    }
  }
  if (config_error) log_config_error(state, *config_error);
  if (!selection.display) {
    state.wanted.clear();
  } else if (!(owner_display && *owner_display == selection.display->id)) {
    erase_id(state.wanted, selection.display->id);
  }

  // 4-5. Displays and the reconcile.
  std::vector<DisplaySnapshot> displays;
  for (const stores::DisplayInfo& d : list.displays) displays.push_back(snapshot_of(d));
  for (const std::string& e : reconcile_pond_fleet(state, state.wanted, displays, now, page_folder, version)) {
    host_line("fleet error=" + e);
  }
  if (data_dir) adopt_gone_owner(state, known, list, *data_dir, now);
  if (layout && !config_error) derive_missing_owner();

  // 6-8. Pause reasons.
  const PauseSettings settings = data_dir ? read_pause_settings(state.pause, *data_dir) : PauseSettings{};
  const std::uint8_t bits = suspend_reasons();
  for (const PausePost& p : fleet_pause_posts(state, list_instances(), displays, settings, bits, now)) {
    (void)post_host_task(p.key, PauseReason{p.reason, p.on});
  }
}

void pond_fleet_loop(std::filesystem::path page_folder, std::string version) {
  FleetState state;
  const std::int64_t started = base::clock::steady_ms();
  static base::NoDestructor<base::WakeSignal> wake;
  static const bool subscribed = (stores::subscribe_display_changes([] { wake->wake(); }), true);
  (void)subscribed;
  while (!stopping()) {
    pond_fleet_cycle(state, page_folder, version, fleet_now(started));
    (void)wake->wait_for(kFleetCycleMs);
  }
  (void)reconcile_pond_fleet(state, {}, {}, fleet_now(started), page_folder, version);
}

}  // namespace host

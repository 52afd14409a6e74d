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
#include "host/host_window.h"
#include "host/suspend_reasons.h"
#include "host/task_queue.h"
#include "stores/display_layout.h"
#include "stores/displays.h"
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
std::shared_ptr<const FleetServices> services() {
  std::lock_guard<std::mutex> lk(services_cell().mu);
  return services_cell().services;
}

bool stopping() {
  const auto s = services();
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
  const auto s = services();
  const bool visible = !s->wallpaper_visible || s->wallpaper_visible();
  if (auto posted = post_host_task(key, SetVisible{visible}); !posted) return base::err(posted.error());
  return FleetPond{std::nullopt, snapshot, key, now};
}

// The fleet's own clock: milliseconds since the thread started.
std::uint64_t fleet_now(std::int64_t started) {
  const std::int64_t d = base::clock::steady_ms() - started;
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

PauseSettings pause_settings() {
  PauseSettings out;
  auto context = app::host_context();
  if (!context) return out;
  auto text = stores::read_store_mirror(context->data_dir);
  if (!text || !*text) return out;
  auto mirror = json::parse(**text);
  const json::Value* keys = mirror ? mirror->find("keys") : nullptr;
  const json::Value* entry = keys ? keys->find("yib.settings.v1") : nullptr;
  const std::string* settings_text = entry ? entry->as_string() : nullptr;
  if (!settings_text) return out;
  auto settings = json::parse(*settings_text);
  if (!settings || !settings->is_object()) return out;
  auto flag = [&](std::string_view name) {
    const json::Value* v = settings->find(name);
    return v && v->as_bool() && *v->as_bool();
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

base::Result<std::vector<std::string>> fleet_layout_enabled(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / std::string(stores::kDisplayLayoutFileName);
  auto meta = base::fs::metadata(path);
  if (!meta || !meta->is_file) return std::vector<std::string>{};
  auto bytes = base::fs::read_file_capped(path, stores::kDisplayLayoutCap);
  if (!bytes) {
    if (bytes.error().kind == "FileTooLarge") return base::err("LAYOUT_TOO_LARGE");
    return base::err(bytes.error().text());
  }
  auto parsed = json::parse_detailed(*bytes);
  if (const auto* bad = std::get_if<json::ParseError>(&parsed)) {
    return base::err(fmt::format("{} at byte {}", bad->reason, bad->offset));
  }
  return stores::validate_display_layout(std::get<json::ParseResult>(parsed).value);
}

std::vector<std::string> reconcile_pond_fleet(FleetState& state, const std::vector<std::string>& wanted_ids,
                                              const std::vector<DisplaySnapshot>& displays, std::uint64_t now,
                                              const std::filesystem::path& page_folder, std::string_view version) {
  std::vector<std::string> errors;
  const std::set<std::string> wanted(wanted_ids.begin(), wanted_ids.end());

  std::map<std::string, DisplaySnapshot> by_id;
  std::set<std::string> ambiguous;
  for (const DisplaySnapshot& d : displays) {
    if (!by_id.emplace(d.id, d).second) ambiguous.insert(d.id);
  }
  for (const std::string& id : ambiguous) {
    by_id.erase(id);
    errors.push_back("AMBIGUOUS_DISPLAY:" + id);
  }

  for (auto it = state.ponds.begin(); it != state.ponds.end();) {
    const std::string id = it->first;
    FleetPond& pond = it->second;
    const bool is_wanted = wanted.contains(id);
    if (!lookup_key(pond.key)) {
      state.posted.erase(pond.key);
      it = state.ponds.erase(it);
      if (is_wanted) raise_backoff(state, id, now);
      continue;
    }
    if (!pond.unavailable_since_ms && now - std::min(now, pond.healthy_since_ms) >= kHealthyResetMs) {
      state.backoff.erase(id);
    }
    auto display = by_id.find(id);
    bool remove = false;
    if (is_wanted && display != by_id.end()) {
      if (pond.unavailable_since_ms || !(pond.snapshot == display->second)) {
        if (auto posted = post_host_task(pond.key, FleetRelayout{}); !posted) {
          errors.push_back(posted.error());
        } else {
          pond.snapshot = display->second;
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

  for (const std::string& id : wanted) {
    if (state.ponds.contains(id)) continue;
    auto display = by_id.find(id);
    if (display == by_id.end()) continue;
    if (auto b = state.backoff.find(id); b != state.backoff.end() && b->second.next_attempt_ms > now) continue;
    auto started = start_pond(state, id, display->second, now, page_folder, version);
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
  const auto s = services();
  std::set<InstanceKey> seen;
  for (const HostInstance& inst : instances) {
    if (inst.instance_id == kLegacyInstanceId) continue;
    seen.insert(inst.key());
    std::vector<std::pair<std::string, bool>> values;
    auto display = std::find_if(displays.begin(), displays.end(),
                                [&](const DisplaySnapshot& d) { return d.id == inst.instance_id; });
    if (display != displays.end()) {
      const PondCoverage c = s->coverage ? s->coverage(display->monitor) : PondCoverage{};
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

void pond_fleet_cycle(FleetState& state, const std::filesystem::path& page_folder, std::string_view version,
                      std::uint64_t now) {
  // 1-3. The layout and the wanted list.
  std::optional<std::string> config_error;
  std::optional<std::vector<std::string>> enabled;
  if (auto context = app::host_context(); !context) {
    config_error = context.error();
  } else if (auto read = fleet_layout_enabled(context->data_dir); !read) {
    config_error = read.error();
  } else {
    enabled = std::move(*read);
  }
  // One reading of the monitors serves the whole cycle.
  const stores::DisplayList list = stores::read_displays();
  const stores::DisplaySelection selection = main_host_selection(state, list, now);
  if (enabled) {
    if (selection.display) {
      const std::string& main_id = selection.display->id;
      erase_id(state.wanted, main_id);
      if (!enabled->empty() && std::find(enabled->begin(), enabled->end(), main_id) == enabled->end()) {
        config_error = "LEGACY_OWNER_MUST_REMAIN_ENABLED";
      } else {
        state.wanted = *enabled;
        erase_id(state.wanted, main_id);
      }
    } else {
      state.wanted.clear();
      if (!enabled->empty()) config_error = "LEGACY_SPAN_ACTIVE";
    }
  }
  if (config_error) log_config_error(state, *config_error);
  if (!selection.display) {
    state.wanted.clear();
  } else {
    erase_id(state.wanted, selection.display->id);
  }

  // 4-5. Displays and the reconcile.
  std::vector<DisplaySnapshot> displays;
  for (const stores::DisplayInfo& d : list.displays) displays.push_back(snapshot_of(d));
  for (const std::string& e : reconcile_pond_fleet(state, state.wanted, displays, now, page_folder, version)) {
    host_line("fleet error=" + e);
  }

  // 6-8. Pause reasons.
  const PauseSettings settings = pause_settings();
  const std::uint8_t bits = suspend_reasons();
  for (const PausePost& p : fleet_pause_posts(state, list_instances(), displays, settings, bits, now)) {
    (void)post_host_task(p.key, PauseReason{p.reason, p.on});
  }
}

bool fleet_idle(const FleetState& state) {
  return state.ponds.empty() && state.threads.empty() && state.wanted.empty();
}

void pond_fleet_loop(std::filesystem::path page_folder, std::string version) {
  FleetState state;
  const std::int64_t started = base::clock::steady_ms();
  static base::NoDestructor<base::WakeSignal> wake;
  static const bool subscribed = (stores::subscribe_display_changes([] { wake->wake(); }), true);
  (void)subscribed;
  while (!stopping()) {
    pond_fleet_cycle(state, page_folder, version, fleet_now(started));
    // No pond and none wanted: nothing to keep in step until a display or a display document changes.
    (void)wake->wait_for(fleet_idle(state) ? base::clock::kNoDeadline : kFleetCycleMs);
  }
  (void)reconcile_pond_fleet(state, {}, {}, fleet_now(started), page_folder, version);
}

}  // namespace host

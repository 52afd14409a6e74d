/*
 * Runs the watchdog loop and its checks. desktop_watchdog sleeps, waits on the self-check switch,
 * and calls watchdog_round, which starts the organizer client once and then runs covering_pass,
 * mount_check and pond_mount_check in that order. covering_pass builds a bounded list of windows
 * around the pond in z-order and keeps only those of other processes covering at least 80 % of it.
 * It keeps per-window counters in the caller's WatchdogState. The process-wide WatchdogCells holds
 * the installed services, the once-per-process log sets and the start and stop flags, while
 * repairs go to desktop_reconcile, desktop_attach and the host teardown.
 */
#include "desktop/watchdog.h"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/attach_log.h"
#include "desktop/desktop_log.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/once.h"
#include "base/thread.h"
#include "desktop/desktop_conflict.h"
#include "desktop/desktop_layer.h"
#include "desktop/reconcile.h"
#include "host/coordinator.h"
#include "host/task_queue.h"
#include "host/wallpaper_container.h"
#include "platform/desktop_process.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/window.h"

namespace desktop {

using platform::Hwnd;
using platform::Rect;

namespace {

// Bounds on every walk, so a long or looping window chain cannot stall a round.
constexpr int kMaxAbove = 128;
constexpr std::size_t kMaxListBeforeDefViewChild = 255;
constexpr int kMaxBelowRoot = 128;
constexpr int kMaxAnchorSteps = 16;
constexpr int kMaxReorderWalk = 128;
// A window covers when its intersection is at least 0.8 of the pond's area.
constexpr double kCoverRatio = 0.8;

struct WatchdogCells {
  // services_mu guards only services; readers take a copy, so callbacks run without the lock.
  std::mutex services_mu;
  WatchdogServices services;
  // Processes whose persistent covering window was logged, and organizers already logged: once each
  // while the process runs.
  base::Mutex<std::set<std::uint32_t>> covering_pids;
  base::Mutex<std::set<std::uint32_t>> organizer_pids;
  // Exchanged on the first round that has a starter installed, so only one caller ever starts the
  // client.
  std::atomic<bool> corvane_started{false};
  // Set only by stop_watchdogs_for_testing and read at each wake of the loop.
  std::atomic<bool> stop{false};
};

WatchdogCells& watchdog_cells() {
  static base::NoDestructor<WatchdogCells> c;
  return *c;
}

WatchdogServices installed_watchdog_services() {
  WatchdogCells& c = watchdog_cells();
  std::lock_guard<std::mutex> lk(c.services_mu);
  return c.services;
}

bool shutting_down(const WatchdogServices& s) { return s.shutting_down && s.shutting_down(); }
bool selfcheck_on() {
  const auto s = installed_watchdog_services();
  return !s.selfcheck_watchdog || s.selfcheck_watchdog();
}

// Inserts into a process-wide set: true when the id is new; none when the lock is unusable.
std::optional<bool> insert_pid(base::Mutex<std::set<std::uint32_t>>& set, std::uint32_t pid) {
  auto guard = set.lock();
  // Callers use value_or(false), so a poisoned set silences the log line rather than repeating it.
  if (guard.poisoned()) return std::nullopt;
  return guard->insert(pid).second;
}

void prune_pids(base::Mutex<std::set<std::uint32_t>>& set, const std::map<std::uint32_t, std::string>& alive) {
  auto guard = set.lock();
  if (guard.poisoned()) return;
  // Drops pids no longer running, so a later process that reuses a pid is logged again.
  std::erase_if(*guard, [&](std::uint32_t pid) { return !alive.contains(pid); });
}

std::uint32_t pid_of(Hwnd h) { return platform::get_window_thread_process_id(h).process_id; }

double overlap_ratio(const Rect& pond, const Rect& other) {
  // Area is computed in 64 bits; the empty-pond check follows and returns 0 before any division.
  const std::int64_t pond_area = static_cast<std::int64_t>(pond.width()) * pond.height();
  if (pond.width() <= 0 || pond.height() <= 0) return 0.0;
  const std::int64_t left = std::max(pond.left, other.left), right = std::min(pond.right, other.right);
  const std::int64_t top = std::max(pond.top, other.top), bottom = std::min(pond.bottom, other.bottom);
  // Example: pond (0,0)-(1000,1000) and other (200,0)-(1200,1000) intersect in 800x1000, giving
  // 0.8, just enough to cover.
  if (right <= left || bottom <= top) return 0.0;
  return static_cast<double>((right - left) * (bottom - top)) / static_cast<double>(pond_area);
}

// An unreadable cloak state counts as not cloaked.
bool is_cloaked(Hwnd h) { return platform::get_window_cloaked(h).value_or(0) != 0; }

struct WatchdogCandidate {
  Hwnd hwnd;
  bool above = false;
};

std::vector<WatchdogCandidate> candidates(Hwnd pond, Hwnd defview) {
  std::vector<WatchdogCandidate> out;
  Hwnd h = pond;
  // Windows above the pond come first and are the only ones marked above, the only ones a reorder
  // is tried for; then the icon view's children, then windows below its root.
  for (int i = 0; i < kMaxAbove; ++i) {
    h = platform::get_window(h, platform::kGwHwndPrev);
    if (!h) break;
    out.push_back({h, true});
  }
  platform::enum_child_windows(defview, [&](Hwnd child) {
    // Checked before each push, so children stop once the list holds 256 entries, counting the
    // windows above; with 128 above, at most 128 children are added.
    if (out.size() > kMaxListBeforeDefViewChild) return false;
    out.push_back({child, false});
    return true;
  });
  // The walk below starts from the top-level window that contains the icon view.
  h = platform::get_ancestor(defview, platform::kGaRoot);
  for (int i = 0; h && i < kMaxBelowRoot; ++i) {
    h = platform::get_window(h, platform::kGwHwndNext);
    if (!h) break;
    out.push_back({h, false});
  }
  return out;
}

// The first of the icon view and its ancestors whose parent is `parent`; none when the chain ends or
// repeats first.
Hwnd reorder_anchor(Hwnd defview, Hwnd parent) {
  std::set<std::uintptr_t> seen;
  Hwnd h = defview;
  // At most 17 windows are visited (steps 0 to 16); seen ends a chain that loops back.
  for (int step = 0; step <= kMaxAnchorSteps && h; ++step) {
    if (!seen.insert(h.raw).second) return {};
    const Hwnd up = platform::get_ancestor(h, platform::kGaParent);
    // The anchor is a sibling of the pond, the only kind of window the pond can be ordered
    // against.
    if (up == parent) return h;
    h = up;
  }
  return {};
}

// Puts the pond directly below the icon view's branch, keeps the move only when the covering window is
// no longer above it and the pond still lies behind the icon view, and otherwise puts it back.
bool safe_reorder(Hwnd pond, Hwnd covering, Hwnd defview, std::string_view process_name) {
  // prev is read before the move, so a restore puts the pond back under the same window.
  const Hwnd prev = platform::get_window(pond, platform::kGwHwndPrev);
  const Hwnd parent = platform::get_ancestor(pond, platform::kGaParent);
  const Hwnd anchor = reorder_anchor(defview, parent);
  // Inserting after the anchor places the pond directly below the icon view's branch; without an
  // anchor it goes to the top of its siblings.
  const bool moved = platform::set_window_pos(pond, anchor ? anchor : platform::kHwndTop, {}, kZorderOnly).has_value();
  bool still_above = false;
  Hwnd h = pond;
  // Walks up again from the new position: finding the covering window still above means the move
  // did not help.
  for (int i = 0; i < kMaxReorderWalk; ++i) {
    h = platform::get_window(h, platform::kGwHwndPrev);
    if (!h) break;
    if (h == covering) {
      still_above = true;
      break;
    }
  }
  // All three conditions are needed; otherwise the move is undone, including when the move itself
  // failed.
  if (!still_above && moved && check_behind_defview(pond).behind) return true;
  (void)platform::set_window_pos(pond, prev ? prev : platform::kHwndTop, {}, kZorderOnly);
  log(fmt::format("desktop-compat: safe reorder failed for {}; restored previous order", process_name));
  return false;
}

}  // namespace

void set_watchdog_services(WatchdogServices s) {
  WatchdogCells& c = watchdog_cells();
  std::lock_guard<std::mutex> lk(c.services_mu);
  c.services = std::move(s);
}

WatchdogServices watchdog_services() { return installed_watchdog_services(); }

void covering_pass(WatchdogState& state, Hwnd pond) {
  WatchdogCells& c = watchdog_cells();
  const auto names = process_names_by_pid();
  // An empty snapshot skips the whole pass, pruning included, so a failed process listing does not
  // wipe the logged sets.
  if (names.empty()) return;
  prune_pids(c.covering_pids, names);
  prune_pids(c.organizer_pids, names);
  // Drops records whose window is gone or now belongs to another process, as a reused handle
  // would.
  std::erase_if(state.covers, [](const auto& entry) {
    const Hwnd h{entry.first.first};
    return !platform::is_window(h) || pid_of(h) != entry.first.second;
  });

  const Hwnd parent = platform::get_ancestor(pond, platform::kGaParent);
  const std::uint32_t shell_pid = pid_of(platform::get_shell_window());
  // Only a pond whose parent belongs to the shell window's process is checked; a shell pid of 0
  // means there is no shell window.
  if (shell_pid == 0 || pid_of(parent) != shell_pid) return;
  if (const std::string parent_class = cls(parent); parent_class != "WorkerW" && parent_class != "Progman") return;
  const Hwnd defview = host::find_defview();
  if (!defview) return;
  const auto pond_rect = platform::get_window_rect(pond);
  if (!pond_rect) return;

  const std::uint32_t own_pid = platform::process::current_pid();
  const WatchdogServices s = installed_watchdog_services();
  // Collects the records that cover in this pass; every other record has its count reset after the
  // loop.
  std::set<std::pair<std::uintptr_t, std::uint32_t>> seen;
  for (const WatchdogCandidate& cand : candidates(pond, defview)) {
    const std::uint32_t pid = pid_of(cand.hwnd);
    const auto name = names.find(pid);
    if (name == names.end()) continue;
    const auto rect = platform::get_window_rect(cand.hwnd);
    if (!rect) continue;
    const double overlap = overlap_ratio(*pond_rect, *rect);
    // The shell's windows and this process's own windows never count, nor do hidden, minimised or
    // cloaked ones; isfinite guards the ratio.
    const bool covers = pid != shell_pid && pid != own_pid && platform::is_window_visible(cand.hwnd) &&
                        !platform::is_iconic(cand.hwnd) && !is_cloaked(cand.hwnd) && std::isfinite(overlap) &&
                        overlap >= kCoverRatio;
    if (!covers) continue;
    const std::string& process_name = name->second;

    // Known organizers are left alone: no reorder, no counting, one log line per pid.
    if (is_known_desktop_organizer(process_name)) {
      if (insert_pid(c.organizer_pids, pid).value_or(false)) {
        log(fmt::format("desktop-compat: {}: preserve organizer layer; unsupported organizer; preserve its input",
                        process_name));
      }
      continue;
    }

    const auto key = std::make_pair(cand.hwnd.raw, pid);
    seen.insert(key);
    CoverRecord& record = state.covers[key];
    // At most two tries per (window, process) while the record lives, and only while the pond is
    // behind the icon view, since a move is kept only if it stays there.
    if (cand.above && record.reorder_attempts < 2 && check_behind_defview(pond).behind) {
      // Counted before trying, so a failed reorder also uses up an attempt.
      ++record.reorder_attempts;
      if (safe_reorder(pond, cand.hwnd, defview, process_name)) {
        log(fmt::format(
            "desktop-compat: reordered pond above {}, below Explorer icons (bounded retry); visibility not yet verified",
            process_name));
        // A successful reorder restarts the count and skips counting for this pass.
        record.covered_passes = 0;
        continue;
      }
    }
    // Saturates so the uint8_t counter cannot wrap back to 0.
    if (record.covered_passes < 255) ++record.covered_passes;
    // Example: a window covering in three passes in a row with no successful reorder reaches 3 on
    // the third pass, 40 s after the first, and is marked recorded, so this branch is never
    // entered again for it.
    if (record.covered_passes >= 3 && !record.recorded) {
      record.recorded = true;
      // The per-process set means a second window of the same process logs and records nothing
      // more while that process runs.
      if (insert_pid(c.covering_pids, pid).value_or(false)) {
        const std::string window_class = cls(cand.hwnd);
        log(fmt::format("desktop-compat: persistent potential covering surface {}, class={}", process_name,
                        window_class));
        if (s.record_covering_conflict) {
          s.record_covering_conflict(
              pid, json::Value(json::Object{
                       {"criterion", json::Value("persistent_desktop_overlap_after_safe_reorder_failed")},
                       {"window_class", json::Value(window_class)}}));
        }
      }
    }
  }
  // covered_passes counts consecutive passes only; reorder_attempts is kept.
  for (auto& [key, record] : state.covers) {
    if (!seen.contains(key)) record.covered_passes = 0;
  }
}

void mount_check(Hwnd pond) {
  // Reconcile first; only a repair is logged here, and its errors are not acted on.
  if (auto fixed = desktop_reconcile(pond); fixed && *fixed) log("watchdog reconcile fixed=1");

  Hwnd parent = platform::get_ancestor(pond, platform::kGaParent);
  BehindCheck behind = check_behind_defview(pond);
  std::optional<std::string> hit = desktop_click_hits_us(pond);
  // Healthy means behind the icon view and not the target of a desktop click.
  if (behind.behind && !hit) return;

  // When the pond is behind, the problem is the click finding; otherwise it is the behind detail.
  const std::string why = behind.behind ? *hit : behind.detail;
  log(fmt::format("watchdog mount_lost hwnd={} container={} class={} why={} action=remount", hex_hwnd(pond),
                  hex_hwnd(parent), cls(parent), why));
  (void)desktop_attach(pond);

  // Read again after the attach, which may have given the pond a new parent.
  parent = platform::get_ancestor(pond, platform::kGaParent);
  behind = check_behind_defview(pond);
  hit = desktop_click_hits_us(pond);
  const bool ok = behind.behind && !hit;
  log(fmt::format("watchdog remounted result={} container={} class={} | {} {}", ok ? "ok" : "bad", hex_hwnd(parent),
                  cls(parent), behind.detail, hit ? "| " + *hit : std::string()));
  // Success resets the failure counters of both the attach and the watchdog kinds.
  if (ok) {
    reset_hidden_failures(HiddenKind::Attach);
    reset_hidden_failures(HiddenKind::Watchdog);
  } else if (!hit) {
    log("desktop hint recoverable retry_ms=20000");
  } else {
    desktop_hidden_guard(pond, HiddenKind::Watchdog, why + " —— 自动重挂也没修好(渲染层覆盖)");
  }
}

void pond_mount_check(Hwnd main_pond) {
  for (const host::HostInstance& inst : host::list_instances()) {
    const Hwnd window{static_cast<std::uintptr_t>(inst.handle)};
    // The main pond is mount_check's; the legacy instance is skipped too.
    if (window == main_pond || inst.instance_id == host::kLegacyInstanceId) continue;
    const BehindCheck behind = check_behind_defview(window);
    if (behind.behind) continue;
    // The pond's fleet starts a new one in a fresh container once this one is gone.
    auto down = host::teardown_pond(inst.key());
    log(fmt::format("watchdog pond_mount_lost hwnd={} display={} why={} action=teardown result={}", hex_hwnd(window),
                    inst.instance_id, behind.detail, down ? "ok" : down.error()));
  }
}

void watchdog_round(WatchdogState& state, Hwnd pond) {
  const WatchdogServices s = installed_watchdog_services();
  // The teardown has hidden and parked the window: a mount check now would remount it.
  if (shutting_down(s)) return;
  // The exchange allows one start per process, even across several watchdogs.
  if (s.start_corvane_client && !watchdog_cells().corvane_started.exchange(true)) s.start_corvane_client();
  covering_pass(state, pond);
  mount_check(pond);
  // Checked again so that no pond is torn down once shutdown has begun during the round.
  if (!shutting_down(s)) pond_mount_check(pond);
}

void desktop_watchdog(Hwnd pond) {
  WatchdogCells& c = watchdog_cells();
  // Lives on this thread for the whole loop, so cover records persist between rounds.
  WatchdogState state;
  base::clock::sleep_ms(kWatchdogFirstDelayMs);
  for (;;) {
    while (!c.stop.load() && !selfcheck_on()) base::clock::sleep_ms(kWatchdogSwitchPollMs);
    if (c.stop.load()) return;
    watchdog_round(state, pond);
    base::clock::sleep_ms(kWatchdogIntervalMs);
  }
}

void refit_later(Hwnd window) {
  // Both delays count from now, so the layouts run at 1.5 s and 5 s; results are dropped.
  base::run_later(1500, "yib-refit", [window] { (void)desktop_layout(window); });
  base::run_later(5000, "yib-refit", [window] { (void)desktop_layout(window); });
}

void stop_watchdogs_for_testing() { watchdog_cells().stop.store(true); }

void reset_watchdog_for_testing() {
  WatchdogCells& c = watchdog_cells();
  set_watchdog_services({});
  for (auto* set : {&c.covering_pids, &c.organizer_pids}) {
    // Poison is cleared before locking so that lock() yields a usable guard.
    set->clear_poison();
    set->lock()->clear();
  }
  c.corvane_started.store(false);
  c.stop.store(false);
}

}  // namespace desktop

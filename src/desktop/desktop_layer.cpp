/*
 * Mounts a window of this process below the desktop's icon view and keeps it sized there.
 * desktop_attach and desktop_layout run attach_here and layout_here on the window's owning thread
 * through run_on_window_thread, which posts through the installed services and waits up to a
 * limit. attach_here asks Progman for a WorkerW, picks the model from Progman's extended style,
 * collects candidate containers, and for each one reparents the window, sets its z-order, and
 * keeps it only when check_behind_defview confirms it lies behind the icon view; otherwise it
 * reverts and tries the next. When every candidate fails, desktop_hidden_guard hides the window
 * and, from the third failure on, shows a dialog once per kind. All shared state lives in one
 * LayerCells: services, the mounted snapshot, a display-union override, the geometry listener, and
 * per-kind failure counters and dialog flags.
 */
#include "desktop/desktop_layer.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <iostream>
#include <mutex>
#include <vector>

#include "base/fs.h"
#include "core/attach_log.h"
#include "desktop/desktop_log.h"
#include "core/ui_lang.h"
#include "base/clock.h"
#include "base/cond.h"
#include "base/once.h"
#include "base/thread.h"
#include "host/wallpaper_container.h"
#include "platform/dialog.h"
#include "platform/message.h"
#include "platform/monitor.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/window.h"
#include "stores/displays.h"

namespace desktop {

using platform::Hwnd;
using platform::Point;
using platform::Rect;

namespace {

// Window class of the shell's icon view.
constexpr std::string_view kDefViewClass = "SHELLDLL_DefView";

// Candidate labels appear in the logs and in error texts, showing which container was tried.
constexpr std::string_view kLabelSibling = "sibling_workerw_after_defview";
constexpr std::string_view kLabelRaised = "RAISED 兜底:挂 Progman + 插到 DefView 正下方";
constexpr std::string_view kLabelClassic = "经典顶层路径";
constexpr std::string_view kLabelDefViewWorkerW = "DefView 所在 WorkerW(挂完压到最底)";

// ---- process-wide cells ----

struct LayerCells {
  // Each mutex guards the field right after it; the counters and dialog flags are atomics indexed
  // by kind_index and need no lock.
  std::mutex services_mu;
  DesktopServices services;
  std::mutex snapshot_mu;
  DesktopSnapshot snapshot;
  std::mutex override_mu;
  std::optional<Rect> union_override;
  std::mutex listener_mu;
  GeometryListener listener;
  // Slot 0 is Attach, slot 1 every other kind.
  std::array<std::atomic<std::uint32_t>, 2> failures{};
  std::array<std::atomic<bool>, 2> dialog_shown{};
};

LayerCells& layer_cells() {
  static base::NoDestructor<LayerCells> c;
  return *c;
}

// Returns a copy, so callers can invoke the service functions without holding services_mu.
DesktopServices services() {
  LayerCells& c = layer_cells();
  std::lock_guard<std::mutex> lk(c.services_mu);
  return c.services;
}

// Every kind other than Attach shares slot 1.
std::size_t kind_index(HiddenKind kind) { return kind == HiddenKind::Attach ? 0 : 1; }

// A thread id of 0, as for a window that no longer exists, never counts as owned.
bool caller_owns(Hwnd window) {
  const std::uint32_t owner = platform::get_window_thread_process_id(window).thread_id;
  return owner != 0 && owner == platform::current_thread_id();
}

// ShowWindow on the owner's thread; ShowWindowAsync from any other, which never waits for that thread.
void hide_window(Hwnd window) {
  if (caller_owns(window)) {
    (void)platform::show_window(window, platform::kSwHide);
  } else {
    (void)platform::show_window_async(window, platform::kSwHide);
  }
}

std::string win32_error(std::uint32_t code) { return fmt::format("WIN32_ERROR({})", code); }

// {"A", "B"} gives ["A", "B"]; an empty list gives [].
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", \"" : "\"") + names[i] + "\"";
  return out + "]";
}

// {"A", "B"} gives "A > B".
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? " > " : "") + names[i];
  return out;
}

// ---- the attach's pieces ----

struct Candidate {
  // The container to try and the label logged for it.
  Hwnd container;
  std::string_view label;
};

// The classic search: the first top-level window holding the desktop's icon view (a folder window's view
// does not count) that has a top-level WorkerW after it.
Hwnd classic_candidate() {
  // Stops at the first top-level window holding a desktop icon view that has a top-level WorkerW
  // after it in z-order, since a null parent with `top` as the start makes find_window_ex search
  // the top-level windows after it.
  Hwnd found;
  platform::enum_windows([&](Hwnd top) {
    if (!find_defview_in(top)) return true;
    found = platform::find_window_ex({}, top, "WorkerW");
    return !found;
  });
  return found;
}

// The candidates of the last pass, plus the icon view used to place the window in the raised
// model.
struct Collected {
  std::vector<Candidate> list;
  Hwnd defview;  // the icon view the last pass found
};

// Up to three passes. The candidate order is Progman's WorkerW after the icon view, Progman itself
// (raised model only), the classic top-level WorkerW, then the WorkerW that holds the icon view.
// The first pass that finds any candidate ends the search; otherwise the spawn message is resent
// and the pass waits 250 ms. An empty list after the third pass comes back empty.
Collected collect_candidates(Hwnd progman, AttachModel model) {
  Collected out;
  for (int pass = 0; pass <= 2; ++pass) {
    out.list.clear();
    out.defview = host::find_defview();
    Hwnd defview_parent;
    if (out.defview) {
      defview_parent = platform::get_ancestor(out.defview, platform::kGaParent);
      // The icon view's parent is logged only on the first pass so retries do not repeat it.
      if (pass == 0) {
        log(fmt::format("desktop defview={} class={} parent={} parent_class={}", hex_hwnd(out.defview),
                        cls(out.defview), hex_hwnd(defview_parent), cls(defview_parent)));
      }
      if (cls(defview_parent) == "Progman") {
        if (Hwnd w = platform::find_window_ex(defview_parent, out.defview, "WorkerW")) {
          out.list.push_back({w, kLabelSibling});
        }
      }
      if (model == AttachModel::Raised) out.list.push_back({progman, kLabelRaised});
    }
    if (Hwnd w = classic_candidate()) out.list.push_back({w, kLabelClassic});
    if (out.defview && cls(defview_parent) == "WorkerW") out.list.push_back({defview_parent, kLabelDefViewWorkerW});
    if (!out.list.empty()) {
      if (pass > 0) log(fmt::format("desktop workerw_candidate retries={}", pass));
      break;
    }
    // The message's last argument alternates between retries: 1 on passes 0 and 2, 0 on pass 1.
    const platform::Lparam lparam = pass == 1 ? 0 : 1;
    log(fmt::format("warn desktop workerw_candidate none try={}/3 action=resend msg=0x052C wp=0xD lp={} delay_ms=250",
                    pass + 1, lparam));
    (void)platform::send_message_timeout(progman, host::kProgmanSpawnWorkerW, 0xD, lparam, platform::kSmtoNormal, 1000);
    // Gives the shell time to create its windows before the next search.
    base::clock::sleep_ms(250);
  }
  return out;
}

// Places a window that landed in `container` in the container's child z-order.
void place_in_container(Hwnd window, Hwnd container, Hwnd progman, Hwnd defview, AttachModel model) {
  const bool raised = model == AttachModel::Raised && defview;
  if (raised && container == progman) {
    (void)platform::set_window_pos(window, defview, {}, kZorderOnly);
    if (platform::get_window(window, platform::kGwHwndPrev) != defview) {
      (void)platform::set_window_pos(window, platform::kHwndBottom, {}, kZorderOnly);
      (void)platform::set_window_pos(window, defview, {}, kZorderOnly);
      const Hwnd above = platform::get_window(window, platform::kGwHwndPrev);
      log(fmt::format("desktop layout_verify result={} above={} expected_defview={}",
                      above == defview ? "ok" : "not_yet", hex_hwnd(above), hex_hwnd(defview)));
    }
    if (Hwnd w = platform::find_window_ex(progman, defview, "WorkerW")) host::pin_child_to_bottom(progman, w);
    if (platform::get_window(window, platform::kGwHwndPrev) == defview) {
      log("desktop raised_model ok zorder=after_defview workerw=bottom");
    }
  } else if (raised && cls(container) == "WorkerW") {
    host::pin_child_to_bottom(progman, container);
    (void)platform::set_window_pos(window, platform::kHwndBottom, {}, kZorderOnly);
  } else {
    (void)platform::set_window_pos(window, platform::kHwndBottom, {}, kZorderOnly);
  }
}

// What the window looked like before the attach touched it, to put back after a failed candidate.
struct Original {
  // Empty when the parent was already gone at the start of the attach.
  Hwnd restore_parent;  // none: the parent was gone, the window was made top-level
  std::intptr_t style = 0;
  std::intptr_t ex_style = 0;
};

// Puts the window back where it was (top level when that parent is gone), with its own styles, hidden:
// a failed candidate never leaves the window covering the icons or floating over the screen.
void revert_candidate(Hwnd window, const Original& original) {
  // A parent destroyed since the attach began falls back to top level.
  const Hwnd back = original.restore_parent && platform::is_window(original.restore_parent) ? original.restore_parent
                                                                                             : Hwnd{};
  (void)platform::set_parent(window, back);
  (void)platform::set_window_long_ptr(window, platform::kGwlStyle, original.style);
  (void)platform::set_window_long_ptr(window, platform::kGwlExStyle, original.ex_style);
  // The window is hidden only after its parent and styles are restored.
  hide_window(window);
}

// Logs up to 20 of Progman's children, the icon view's parent and grandparent, and up to 12
// top-level windows holding an icon view, each marked by whether its parent is a desktop host.
void dump_structure(Hwnd progman) {
  log("desktop structure_dump begin");
  if (progman) {
    log(fmt::format("  Progman {} class={} vis={}", hex_hwnd(progman), cls(progman),
                    platform::is_window_visible(progman)));
    int n = 0;
    platform::enum_child_windows(progman, [&](Hwnd w) {
      const Hwnd parent = platform::get_ancestor(w, platform::kGaParent);
      log(fmt::format("desktop win hwnd={} class={} visible={} parent={} parent_class={}", hex_hwnd(w), cls(w),
                      platform::is_window_visible(w), hex_hwnd(parent), cls(parent)));
      // Stops after 20 children.
      return ++n < 20;
    });
  } else {
    log("desktop structure no_progman");
  }
  if (Hwnd dv = host::find_defview()) {
    const Hwnd parent = platform::get_ancestor(dv, platform::kGaParent);
    const Hwnd grand = platform::get_ancestor(parent, platform::kGaParent);
    log(fmt::format("desktop defview={} parent={} parent_class={} grandparent={} grandparent_class={}", hex_hwnd(dv),
                    hex_hwnd(parent), cls(parent), hex_hwnd(grand), cls(grand)));
  } else {
    log("desktop defview not_found");
  }
  int listed = 0;
  platform::enum_windows([&](Hwnd top) {
    // A top-level window can itself be the icon view; otherwise its children are searched.
    Hwnd dv = cls(top) == kDefViewClass ? top : Hwnd{};
    if (!dv) {
      platform::enum_child_windows(top, [&](Hwnd w) {
        if (cls(w) == kDefViewClass) dv = w;
        return !dv;
      });
    }
    if (!dv) return true;
    const Hwnd parent = platform::get_ancestor(dv, platform::kGaParent);
    log(fmt::format("desktop defview={} top_class={} parent={} parent_class={} {}", hex_hwnd(dv), cls(top),
                    hex_hwnd(parent), cls(parent), parent_is_desktop_host(dv) ? "✓桌面" : "✗非桌面(已忽略)"));
    return ++listed < 12;
  });
  if (listed == 0) log("desktop defview none_on_desktop");
}

// Step 9: what follows a verified mount.
base::Result<void> finish_mount(Hwnd window, Hwnd progman, Hwnd old_parent) {
  // A verified mount sets the attach failure count back to 0, so the dialog threshold counts
  // failures since the last success; the dialog flag is not reset.
  reset_hidden_failures(HiddenKind::Attach);
  // The previous parent is hidden only when it is visible, belongs to this process and is none of
  // the desktop's own classes; shell windows and other processes' windows are left alone.
  if (old_parent && old_parent != window) {
    const std::string old_class = cls(old_parent);
    const bool system = old_class == "Progman" || old_class == "WorkerW" || old_class == kDefViewClass;
    const bool foreign = platform::get_window_thread_process_id(old_parent).process_id !=
                         platform::get_window_thread_process_id(window).process_id;
    if (system || foreign) {
      log(fmt::format("desktop old_parent_keep class={} reason=system_or_foreign", old_class));
    } else if (platform::is_window_visible(old_parent)) {
      hide_window(old_parent);
      log(fmt::format("desktop old_shell_hidden class={}", old_class));
    }
  }
  // A layout failure returns its error before the snapshot is recorded.
  if (auto laid = desktop_layout(window); !laid) return laid;
  notify_dpi_changed(window);
  // Records the desktop's windows as they are at this mount.
  set_mounted_snapshot(desktop_windows_snapshot());
  // The no-activate style is applied now and again 1.5 s later, so child windows created after the
  // mount also get it.
  apply_noactivate_style(window);
  const Hwnd fg = platform::get_foreground_window();
  log(fmt::format("desktop foreground_after_mount class={}", cls(fg)));
  // The foreground goes back to the desktop only when it is one of our windows (the mount may have taken
  // it); a program the user is working in keeps it.
  if (fg && platform::get_window_thread_process_id(fg).process_id == platform::process::current_pid()) {
    // The shell window is preferred; Progman is used when there is none.
    Hwnd shell = platform::get_shell_window();
    if (!shell) shell = progman;
    (void)platform::set_foreground_window(shell);
    // Waits 120 ms before reading the foreground again, so the log shows the outcome of the
    // switch.
    base::clock::sleep_ms(120);
    log(fmt::format("desktop foreground_after_restore class={}", cls(platform::get_foreground_window())));
  } else {
    log(fmt::format("desktop foreground_keep class={} reason=not_ours", cls(fg)));
  }
  apply_noactivate_later(window);
  return {};
}

base::Result<void> attach_here(Hwnd window) {
  const Hwnd progman = platform::find_window("Progman");
  // Without Progman there is no desktop to mount under, and nothing is changed.
  if (!progman) return base::err("找不到 Progman: " + platform::system_message(platform::kErrorSuccess));

  (void)platform::send_message_timeout(progman, host::kProgmanSpawnWorkerW, 0xD, 1, platform::kSmtoNormal, 1000);
  log(fmt::format("desktop attach begin progman={} class={}", hex_hwnd(progman), cls(progman)));
  Hwnd child;
  // Logs at most 12 of Progman's children.
  for (int i = 0; i < 12; ++i) {
    child = platform::find_window_ex(progman, child, std::nullopt);
    if (!child) break;
    log(fmt::format("desktop progman_child hwnd={} class={} visible={}", hex_hwnd(child), cls(child),
                    platform::is_window_visible(child)));
  }

  const AttachModel model = attach_model_of(progman);
  log(fmt::format("desktop model={}", attach_model_text(model)));

  // Diagnostics only: the display union against the virtual screen, the window's rectangle, both
  // DPIs and whether the thread is per-monitor v2 aware.
  const Rect u = display_union();
  const Rect wr = platform::get_window_rect(window).value_or(Rect{});
  const bool pmv2 =
      platform::get_thread_dpi_awareness_context() == platform::DpiAwarenessContext::PerMonitorAwareV2;
  log(fmt::format(
      "display union={}x{} @({},{}) SM_VIRTUALSCREEN={}x{} @({},{}) window={}x{} @({},{}) display_dpi={} "
      "window_dpi={} pmv2={}",
      u.width(), u.height(), u.left, u.top, platform::get_system_metrics(platform::kSmCxVirtualScreen),
      platform::get_system_metrics(platform::kSmCyVirtualScreen),
      platform::get_system_metrics(platform::kSmXVirtualScreen),
      platform::get_system_metrics(platform::kSmYVirtualScreen), wr.width(), wr.height(), wr.left, wr.top,
      host::dpi_for_window(window), platform::get_dpi_for_window(window), pmv2 ? "yes" : "no(wrong)"));

  const Collected found = collect_candidates(progman, model);

  // The parent before the attach, handed to finish_mount on success.
  const Hwnd old_parent = platform::get_parent(window);
  if (old_parent) {
    const Rect r = platform::get_window_rect(old_parent).value_or(Rect{});
    log(fmt::format("desktop old_parent hwnd={} class={} visible={} rect={},{} {},{}", hex_hwnd(old_parent),
                    cls(old_parent), platform::is_window_visible(old_parent), r.left, r.top, r.right, r.bottom));
  }
  // Captured once; each candidate checks the window still belongs to this process and stops the
  // loop otherwise.
  const std::uint32_t pid = platform::get_window_thread_process_id(window).process_id;
  log(fmt::format("desktop reparent target={} class={} scope=own_process", hex_hwnd(window), cls(window)));
  Original original;
  original.style = platform::get_window_long_ptr(window, platform::kGwlStyle).value_or(0);
  original.ex_style = platform::get_window_long_ptr(window, platform::kGwlExStyle).value_or(0);
  // When the current parent is gone, the window is detached to top level first so revert_candidate
  // has a place to return it to.
  original.restore_parent = platform::get_ancestor(window, platform::kGaParent);
  if (!original.restore_parent || !platform::is_window(original.restore_parent)) {
    log(fmt::format("warn desktop orig_parent_dead parent={} action=detach_first", hex_hwnd(original.restore_parent)));
    (void)platform::set_parent(window, {});
    original.restore_parent = {};
  }

  std::optional<std::string> last_error;
  for (const Candidate& c : found.list) {
    const std::uint32_t pid_now = platform::get_window_thread_process_id(window).process_id;
    // A pid of 0 means the window no longer exists.
    if (pid_now == 0 || pid_now != pid) {
      log(fmt::format("error desktop reparent_rejected hwnd={} pid={}", hex_hwnd(window), pid_now));
      break;
    }
    if (c.container == window) {
      log(fmt::format("warn desktop reparent_skip candidate={} reason=self", c.label));
      continue;
    }
    // Raised model in Progman: the window gets WS_CHILD and the layered style at full alpha (255)
    // before reparenting; revert_candidate puts both original styles back if this candidate fails.
    if (model == AttachModel::Raised && c.container == progman) {
      const std::intptr_t style = platform::get_window_long_ptr(window, platform::kGwlStyle).value_or(0);
      (void)platform::set_window_long_ptr(window, platform::kGwlStyle, style | platform::kWsChild);
      const std::intptr_t ex = platform::get_window_long_ptr(window, platform::kGwlExStyle).value_or(0);
      if (!(ex & platform::kWsExLayered)) {
        (void)platform::set_window_long_ptr(window, platform::kGwlExStyle, ex | platform::kWsExLayered);
      }
      (void)platform::set_layered_window_alpha(window, 255);
    }
    // Landing is judged by the window's actual parent, not by set_parent's result; the error code
    // is kept only for the log.
    const auto set = platform::set_parent(window, c.container);
    const std::uint32_t code = set ? platform::kErrorSuccess : set.error().code;
    const bool landed = platform::get_ancestor(window, platform::kGaParent) == c.container;
    if (!landed) {
      log(fmt::format("warn desktop setparent_failed container={} win32={}", c.label, win32_error(code)));
    } else {
      place_in_container(window, c.container, progman, found.defview, model);
    }
    const BehindCheck check = check_behind_defview(window);
    log(fmt::format("desktop reparent container={} landed={} zorder={} why={}", c.label, landed ? "✓" : "✗",
                    check.behind ? "zcheck_ok" : "zcheck_failed", check.detail));
    // Success needs both: the parent changed and the window lies behind the icon view.
    if (landed && check.behind) return finish_mount(window, progman, old_parent);
    if (!landed) {
      last_error = fmt::format(
          "{}: SetParent 没落地(win32={};87=ERROR_INVALID_PARAMETER 句柄/父窗口无效,5023=ERROR_INVALID_STATE "
          "才是 DPI 感知上下文不同)",
          c.label, win32_error(code));
    } else {
      last_error = fmt::format("{}: {}", c.label, check.detail);
    }
    // Each candidate starts from the original parent and styles.
    revert_candidate(window, original);
  }

  // Also runs when the list was empty or the loop stopped on a process mismatch.
  revert_candidate(window, original);
  const std::string reason = last_error.value_or("没有可用的 WorkerW 候选");
  dump_structure(progman);
  // Hides the window and counts the failure; the third and later failures may raise the dialog.
  desktop_hidden_guard(window, HiddenKind::Attach, reason);
  log("desktop hint recoverable retry_ms=20000");
  return base::err(fmt::format("{}(未挂载,避免盖住桌面图标)", reason));
}

// Takes the target rectangle in screen coordinates (the chosen display, else the union) and
// converts it to the parent's client coordinates. The window is shown only when it lies behind the
// icon view and the user has not hidden it; it is always moved and sized without changing z-order
// or activation.
base::Result<void> layout_here(Hwnd window) {
  const Rect t = wallpaper_target_rect(window);
  const Point c = screen_to_parent_client(window, {t.left, t.top});
  const BehindCheck check = check_behind_defview(window);
  std::uint32_t flags = platform::kSwpNoZOrder | platform::kSwpNoActivate;
  const auto hidden_by_user = services().wallpaper_hidden;
  if (!check.behind) {
    log(fmt::format("desktop layout show=skip why={}", check.detail));
  } else if (hidden_by_user && hidden_by_user()) {
    // A display change or an unlock must not bring back what the user hid.
    log("desktop layout show=skip why=user_hidden");
  } else {
    flags |= platform::kSwpShowWindow;
  }
  if (auto moved = platform::set_window_pos(window, {}, {c.x, c.y, c.x + t.width(), c.y + t.height()}, flags);
      !moved) {
    return base::err("SetWindowPos: " + moved.error().message);
  }
  // Copied under the lock and called after its release, so a listener that installs another
  // listener cannot deadlock; the listener gets the screen rectangle.
  GeometryListener listener;
  {
    LayerCells& cl = layer_cells();
    std::lock_guard<std::mutex> lk(cl.listener_mu);
    listener = cl.listener;
  }
  if (listener) listener(t.left, t.top, t.width(), t.height());
  return {};
}

}  // namespace

// ---- services and the window's thread ----

void set_desktop_services(DesktopServices s) {
  LayerCells& c = layer_cells();
  std::lock_guard<std::mutex> lk(c.services_mu);
  c.services = std::move(s);
}

DesktopServices desktop_services() { return services(); }

// Runs the work inline when the owner is unknown or is this thread, when there is no post service,
// or when posting fails. Otherwise it waits up to limit_ms; the state and the job live in
// shared_ptrs so a job that runs after the wait has ended still has them.
base::Result<void> run_on_window_thread(Hwnd window, std::string_view what, std::function<void()> work,
                                        std::int64_t limit_ms) {
  const std::uint32_t owner = platform::get_window_thread_process_id(window).thread_id;
  const auto post = services().post_to_window_thread;
  if (owner == 0 || owner == platform::current_thread_id() || !post) {
    work();
    return {};
  }
  struct Shared {
    std::mutex mu;
    base::CondVar cv;
    bool done = false;
    bool abandoned = false;
  };
  auto shared = std::make_shared<Shared>();
  auto job = std::make_shared<std::function<void()>>(std::move(work));
  const bool queued = post(window, [shared, job] {
    {
      std::lock_guard<std::mutex> lk(shared->mu);
      // A job that starts after the timeout skips the work entirely.
      if (shared->abandoned) return;
    }
    (*job)();
    {
      std::lock_guard<std::mutex> lk(shared->mu);
      shared->done = true;
    }
    shared->cv.notify_all();
  });
  if (!queued) {
    (*job)();
    return {};
  }
  std::unique_lock<std::mutex> lk(shared->mu);
  // The predicate makes a spurious wake-up keep waiting; the result is true only once done is set.
  if (shared->cv.wait_for(lk, limit_ms, [&] { return shared->done; })) return {};
  // Set under the same lock the job checks, so the job either sees it and skips, or has already
  // begun and runs to the end with no one waiting.
  shared->abandoned = true;
  const std::string error =
      fmt::format("WINDOW_THREAD_TIMEOUT: {} hwnd={} limit_ms={}", what, hex_hwnd(window), limit_ms);
  // Unlocked before logging so the job is not held up by the log.
  lk.unlock();
  log("error desktop " + error);
  return base::err(error);
}

// ---- records ----

std::string_view attach_model_text(AttachModel model) {
  return model == AttachModel::Raised ? "RAISED(progman WS_EX_NOREDIRECTIONBITMAP; win11 model)"
                                      : "CLASSIC(defview under top-level workerw)";
}

// Raised when Progman has WS_EX_NOREDIRECTIONBITMAP; an unreadable style reads as 0 and gives
// Classic.
AttachModel attach_model_of(Hwnd progman) {
  const std::intptr_t ex = platform::get_window_long_ptr(progman, platform::kGwlExStyle).value_or(0);
  return (ex & platform::kWsExNoRedirectionBitmap) ? AttachModel::Raised : AttachModel::Classic;
}

DesktopSnapshot desktop_windows_snapshot() {
  DesktopSnapshot s;
  s.progman = platform::find_window("Progman");
  s.defview = host::find_defview();
  // The first WorkerW child of Progman, or none.
  s.workerw = platform::find_window_ex(s.progman, {}, "WorkerW");
  return s;
}

DesktopSnapshot mounted_snapshot() {
  LayerCells& c = layer_cells();
  std::lock_guard<std::mutex> lk(c.snapshot_mu);
  return c.snapshot;
}

void set_mounted_snapshot(const DesktopSnapshot& snapshot) {
  LayerCells& c = layer_cells();
  std::lock_guard<std::mutex> lk(c.snapshot_mu);
  c.snapshot = snapshot;
}

void clear_mounted_snapshot() { set_mounted_snapshot({}); }

std::uint32_t hidden_failures(HiddenKind kind) { return layer_cells().failures[kind_index(kind)].load(); }
void reset_hidden_failures(HiddenKind kind) { layer_cells().failures[kind_index(kind)].store(0); }
bool hidden_dialog_shown(HiddenKind kind) { return layer_cells().dialog_shown[kind_index(kind)].load(); }

// ---- small services ----

std::string hex_hwnd(Hwnd hwnd) { return fmt::format("0x{:x}", hwnd.raw); }

// A set override replaces the real display union; nullopt brings the real one back.
void set_union_override(std::optional<Rect> rect) {
  LayerCells& c = layer_cells();
  std::lock_guard<std::mutex> lk(c.override_mu);
  c.union_override = rect;
}

// The override lock is released before the host is asked.
Rect display_union() {
  {
    LayerCells& c = layer_cells();
    std::lock_guard<std::mutex> lk(c.override_mu);
    if (c.union_override) return *c.union_override;
  }
  return host::display_union();
}

Rect wallpaper_target_rect(Hwnd) {
  if (auto chosen = stores::display_select().display) return chosen->rect;
  return display_union();
}

// With no parent, or the desktop window as parent, screen coordinates already are client
// coordinates; a failed mapping also returns the point unchanged. A log line is written only when
// the mapping moved the point.
Point screen_to_parent_client(Hwnd window, Point screen) {
  Hwnd parent = platform::get_ancestor(window, platform::kGaParent);
  if (!parent || parent == platform::get_desktop_window()) return screen;
  auto mapped = platform::map_window_points({}, parent, {screen});
  if (!mapped || mapped->empty()) return screen;
  const Point c = mapped->front();
  if (c != screen) {
    log(fmt::format("desktop layout want_screen=({},{}) client=({},{}) parent={} parent_class={}", screen.x, screen.y,
                    c.x, c.y, hex_hwnd(parent), cls(parent)));
  }
  return c;
}

// True only for a Progman or WorkerW parent; a window that is its own parent does not count.
bool parent_is_desktop_host(Hwnd window) {
  const Hwnd parent = platform::get_ancestor(window, platform::kGaParent);
  if (!parent || parent == window) return false;
  const std::string pc = cls(parent);
  return pc == "Progman" || pc == "WorkerW";
}

// The window itself or its first descendant that is an icon view with a Progman or WorkerW parent;
// a folder window's view has another parent and is skipped.
Hwnd find_defview_in(Hwnd window) {
  if (cls(window) == kDefViewClass && parent_is_desktop_host(window)) return window;
  Hwnd found;
  platform::enum_child_windows(window, [&](Hwnd w) {
    if (cls(w) == kDefViewClass && parent_is_desktop_host(w)) found = w;
    return !found;
  });
  return found;
}

// Adds no-activate and tool-window to the window and every descendant; a window whose extended
// style cannot be read is skipped. The count of descendants goes to stdout.
void apply_noactivate_style(Hwnd window) {
  auto add = [](Hwnd w) {
    if (auto ex = platform::get_window_long_ptr(w, platform::kGwlExStyle)) {
      (void)platform::set_window_long_ptr(w, platform::kGwlExStyle,
                                          *ex | platform::kWsExNoActivate | platform::kWsExToolWindow);
    }
  };
  add(window);
  int descendants = 0;
  platform::enum_child_windows(window, [&](Hwnd w) {
    add(w);
    ++descendants;
    return true;
  });
  std::cout << fmt::format("[yib] 不可激活样式已应用到 {} 个子窗口(含 WebView2 那几层)\n", descendants) << std::flush;
}

void apply_noactivate_later(Hwnd window) {
  // Runs 1500 ms later; a destroyed window is skipped, otherwise the style is posted to the owning
  // thread and applied right here when this thread owns the window, there is no post service, or
  // posting fails.
  base::run_later(1500, "yib-noactivate-later", [window] {
    if (!platform::is_window(window)) return;
    const auto post = services().post_to_window_thread;
    if (!caller_owns(window) && post && post(window, [window] { apply_noactivate_style(window); })) return;
    apply_noactivate_style(window);
  });
}

void notify_dpi_changed(Hwnd window) {
  // Sends WM_DPI_CHANGED with the display DPI in both 16-bit halves and the window's current
  // rectangle as the suggested one, so it rescales without moving: 144 DPI gives wparam
  // 0x00900090.
  const std::uint32_t dpi = host::dpi_for_window(window);
  Rect rect = platform::get_window_rect(window).value_or(Rect{});
  (void)platform::send_message_timeout(window, platform::kWmDpiChanged, (dpi & 0xFFFF) | ((dpi & 0xFFFF) << 16),
                                       reinterpret_cast<platform::Lparam>(&rect), platform::kSmtoNormal, 1000);
  log(fmt::format("desktop dpi_notify display={} window={}", dpi, platform::get_dpi_for_window(window)));
}

// Redraws Progman and its first WorkerW with all children, the icon view's parent unless it is the
// desktop window, and finally the desktop window itself.
void repaint_desktop() {
  constexpr std::uint32_t kAll = platform::kRdwInvalidate | platform::kRdwErase | platform::kRdwAllChildren |
                                 platform::kRdwUpdateNow;
  if (Hwnd progman = platform::find_window("Progman")) {
    (void)platform::redraw_window(progman, kAll);
    if (Hwnd w = platform::find_window_ex(progman, {}, "WorkerW")) (void)platform::redraw_window(w, kAll);
  }
  if (Hwnd dv = platform::find_window(kDefViewClass)) {
    const Hwnd parent = platform::get_ancestor(dv, platform::kGaParent);
    if (parent && parent != platform::get_desktop_window()) (void)platform::redraw_window(parent, kAll);
  }
  (void)platform::redraw_window(platform::get_desktop_window(),
                                platform::kRdwInvalidate | platform::kRdwErase | platform::kRdwUpdateNow);
}

void set_geometry_listener(GeometryListener listener) {
  LayerCells& c = layer_cells();
  std::lock_guard<std::mutex> lk(c.listener_mu);
  c.listener = std::move(listener);
}

// ---- mount, verify, fit ----

base::Result<void> desktop_attach(Hwnd window) {
  // Runs attach_here on the window's owning thread.
  return on_window_thread<void>(window, "desktop_attach", [window] { return attach_here(window); });
}

// Builds each window's ancestor chain, up to 8 levels, and finds their first common ancestor, then
// compares the two children of that ancestor on each side. With mine = [window, Progman] and
// theirs = [icon view, Progman], the common ancestor is Progman and the window is compared with
// the icon view itself. Up to 40 siblings after the icon view's branch (behind it) are walked
// first, then up to 40 before it.
BehindCheck check_behind_defview(Hwnd window) {
  const Hwnd defview = host::find_defview();
  if (!defview) return {false, "找不到 SHELLDLL_DefView(已递归搜过 Progman 子树 + 全部顶层窗口)"};
  if (window == defview) return {false, "目标就是图标层本身"};
  auto chain = [](Hwnd start) {
    std::vector<Hwnd> out;
    for (Hwnd h = start; h && out.size() < 8; h = platform::get_ancestor(h, platform::kGaParent)) out.push_back(h);
    return out;
  };
  const std::vector<Hwnd> mine = chain(window);
  const std::vector<Hwnd> theirs = chain(defview);
  std::optional<std::size_t> at_mine, at_theirs;
  for (std::size_t i = 0; i < mine.size() && !at_mine; ++i) {
    for (std::size_t j = 0; j < theirs.size(); ++j) {
      if (mine[i] == theirs[j]) {
        at_mine = i;
        at_theirs = j;
        break;
      }
    }
  }
  // No common ancestor, or a common ancestor at index 0, which means one window contains the
  // other: z-order cannot be compared.
  if (!at_mine || *at_mine == 0 || *at_theirs == 0) {
    return {false, "目标与 DefView 互为祖先/后代,没法比 z 序"};
  }
  const Hwnd target_branch = mine[*at_mine - 1];
  const Hwnd defview_branch = theirs[*at_theirs - 1];
  // Both lie on the same branch, so the target sits inside the icon view's own subtree.
  if (target_branch == defview_branch) return {false, "目标就是图标层本身"};

  std::vector<std::string> behind;
  Hwnd h = defview_branch;
  // Next siblings are lower in z-order, so finding the target here means it lies behind the icon
  // view.
  for (int step = 0; step < 40; ++step) {
    h = platform::get_window(h, platform::kGwHwndNext);
    if (!h) break;
    behind.push_back(cls(h));
    if (h == target_branch) return {true, "behind_defview:" + joined(behind)};
  }
  std::vector<std::string> front;
  h = defview_branch;
  for (int step = 0; step < 40; ++step) {
    h = platform::get_window(h, platform::kGwHwndPrev);
    if (!h) break;
    front.push_back(cls(h));
    if (h == target_branch) return {false, "压在 DefView 之前(盖住图标 ✗):" + joined(front)};
  }
  return {false, fmt::format("目标不在 DefView 的兄弟链里(behind={} front={})", quoted_list(behind),
                             quoted_list(front))};
}

base::Result<void> desktop_layout(Hwnd window) {
  // Runs layout_here on the window's owning thread.
  return on_window_thread<void>(window, "desktop_layout", [window] { return layout_here(window); });
}

std::optional<std::string> desktop_click_hits_us(Hwnd window) {
  const std::string fg = cls(platform::get_foreground_window());
  // Only checked when the foreground window has one of the desktop's classes.
  if (fg != "Progman" && fg != "WorkerW" && fg != kDefViewClass && fg != "SysListView32" && fg != "DirectUIHWND") {
    return std::nullopt;
  }
  const Rect u = display_union();
  // 64-bit values keep the products below from overflowing. A union at (0,0) of 1920x1080 gives
  // the points (960,540), (480,540) and (1440,540).
  const std::int64_t x = u.left, y = u.top, w = u.width(), h = u.height();
  const std::array<Point, 3> points = {
      Point{static_cast<std::int32_t>(x + 2 * w / 4), static_cast<std::int32_t>(y + 2 * h / 4)},
      Point{static_cast<std::int32_t>(x + w / 4), static_cast<std::int32_t>(y + 2 * h / 4)},
      Point{static_cast<std::int32_t>(x + 3 * w / 4), static_cast<std::int32_t>(y + 2 * h / 4)},
  };
  for (const Point p : points) {
    const Hwnd hit = platform::window_from_point(p);
    Hwnd h = hit;
    // Walks up to 8 levels from the window under each point; finding our window among them means a
    // desktop click would reach us.
    for (int i = 0; i < 8 && h; ++i) {
      if (h == window) return fmt::format("桌面({},{})的点击命中的是我们自己 class={}", p.x, p.y, cls(hit));
      const Hwnd parent = platform::get_ancestor(h, platform::kGaParent);
      if (!parent || parent == h) break;
      h = parent;
    }
  }
  return std::nullopt;
}

// Always hides the window and counts the failure; from the third failure on, the dialog is shown,
// but exchange allows it only once per kind until the cells are reset.
void desktop_hidden_guard(Hwnd window, HiddenKind kind, std::string_view reason) {
  hide_window(window);
  LayerCells& c = layer_cells();
  const std::uint32_t fails = c.failures[kind_index(kind)].fetch_add(1) + 1;
  log(fmt::format("warn desktop_hidden reason={} fails={} action=hide_window", reason, fails));
  if (fails > 2 && !c.dialog_shown[kind_index(kind)].exchange(true)) {
    log("warn desktop_hidden threshold action=dialog");
    // Never on the caller's thread: the caller may hold the reconcile lock or be a host thread whose
    // window other threads are waiting on.
    base::spawn_detached("yib-attach-dialog", [text = std::string(reason)] { attach_failed_dialog(text); });
  }
}

// Without a log path a placeholder text is shown; with a support copy the note points at the copy
// and names the original log after it.
DialogText attach_failed_dialog_text(std::string_view reason, bool zh, std::optional<std::string> log_path,
                                     std::optional<std::string> support_copy) {
  const std::string log_text = log_path.value_or("(日志路径未初始化)");
  std::string note;
  if (support_copy) {
    note = zh ? fmt::format("现场日志我已经复制了一份到这个位置,直接把它发给我们即可(拖进聊天窗口就行):\n{}\n\n(原始日志:{})",
                            *support_copy, log_text)
              : fmt::format("I've copied the log here — just send us that file (drag it into the chat):\n{}\n\n"
                            "(Original log: {})",
                            *support_copy, log_text);
  } else {
    note = zh ? fmt::format("麻烦把这个文件发给我们,一眼就能定位:\n{}", log_text)
              : fmt::format("Please send us this file; it points straight at the problem:\n{}", log_text);
  }
  if (zh) {
    return {"Quillmere · 壁纸没能挂上桌面",
            fmt::format("壁纸没能挂到桌面图标之下。\n\n原因:{}\n\n—— 你的桌面图标没有受影响(我们没有把窗口盖上去),"
                        "壁纸这次不显示,程序会每 20 秒自动重试。\n\n{}",
                        reason, note)};
  }
  return {"Quillmere · Wallpaper could not be mounted",
          "The wallpaper could not be mounted below the desktop icons.\n\n— Your desktop icons are unaffected (we did "
          "not cover them). The wallpaper will not be shown this time, and the app will retry every 20 seconds.\n"
          "(The technical reason is in the log file — that file is written in Chinese.)\n\n" +
              note};
}

// Runs on a thread of its own and blocks until the box is closed; the export is made only when a
// log_export service is installed and returns a path.
void attach_failed_dialog(std::string_view reason) {
  std::optional<std::string> log_path;
  if (auto p = app::log_path()) log_path = base::fs::path_utf8(*p);
  std::optional<std::string> copy;
  if (const auto exporter = services().log_export) {
    if (auto p = exporter()) copy = base::fs::path_utf8(*p);
  }
  const DialogText text = attach_failed_dialog_text(reason, app::ui_lang_is_zh(), log_path, copy);
  (void)platform::message_box({}, text.body, text.caption,
                              platform::kMbIconWarning | platform::kMbTopmost | platform::kMbSetForeground);
}

// Puts every cell back to its start value: no services, snapshot, override or listener, zero
// failures and no dialog shown.
void reset_desktop_layer_for_testing() {
  set_desktop_services({});
  clear_mounted_snapshot();
  set_union_override(std::nullopt);
  set_geometry_listener({});
  for (auto& f : layer_cells().failures) f.store(0);
  for (auto& d : layer_cells().dialog_shown) d.store(false);
}

}  // namespace desktop

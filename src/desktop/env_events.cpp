#include "desktop/env_events.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/attach_log.h"
#include "desktop/desktop_log.h"
#include "base/clock.h"
#include "base/once.h"
#include "desktop/desktop_layer.h"
#include "desktop/reconcile.h"
#include "host/suspend_reasons.h"
#include "stores/display_layout.h"
#include "platform/message.h"

namespace desktop {

using platform::Hwnd;

namespace {

std::atomic<std::uintptr_t> g_wallpaper{0};
std::atomic<std::uintptr_t> g_env_window{0};
std::atomic<std::uint32_t> g_last_explorer_pid{0};
std::atomic<std::uint32_t> g_taskbar_created_msg{0};

// The debounce, on the monotonic clock (a wall clock set back must not stall every reconcile), with the
// one reconcile that triggers inside the window have asked for.
struct Debounce {
  std::mutex mu;
  std::optional<std::int64_t> last_steady_ms;  // the last reconcile that ran
  std::optional<std::string> pending_label;    // the latest trigger waiting for the window's end
  bool pending_layout = false;                 // one of the waiting triggers was a display label
};
Debounce& debounce() {
  static base::NoDestructor<Debounce> d;
  return *d;
}

bool is_display_label(std::string_view label) {
  return label == "display_change" || label == "dpi_change" || label == "work_area_change" ||
         label == "power_resume" || label == "session_unlock";
}

void pause_reasons(std::uint32_t message, platform::Wparam wparam, platform::Lparam lparam) {
  if (message == platform::kWmPowerBroadcast) {
    if (wparam == platform::kPbtApmSuspend) {
      (void)host::set_suspend_reason("sleep", true);
    } else if (wparam == platform::kPbtApmResumeSuspend || wparam == platform::kPbtApmResumeAutomatic) {
      (void)host::set_suspend_reason("sleep", false);
    } else if (wparam == platform::kPbtPowerSettingChange && lparam != 0) {
      const auto* setting = reinterpret_cast<const platform::PowerBroadcastSetting*>(lparam);
      if (setting->power_setting == platform::kGuidConsoleDisplayState && setting->data_length == 4) {
        (void)host::set_suspend_reason("displayOff", setting->data == 0);
      }
    }
  } else if (message == platform::kWmWtsSessionChange) {
    if (wparam == platform::kWtsSessionLock) {
      (void)host::set_suspend_reason("locked", true);
    } else if (wparam == platform::kWtsSessionUnlock) {
      (void)host::set_suspend_reason("locked", false);
    }
  }
}

// The label of a reconcile trigger, or none.
std::optional<std::string_view> trigger_label(std::uint32_t message, platform::Wparam wparam) {
  switch (message) {
    case platform::kWmSettingChange:
      if (wparam == platform::kSpiSetWorkArea) return "work_area_change";
      return std::nullopt;
    case platform::kWmDisplayChange:
      return "display_change";
    case platform::kWmPowerBroadcast:
      if (wparam == platform::kPbtApmResumeAutomatic) return "power_resume";
      return std::nullopt;
    case platform::kWmWtsSessionChange:
      if (wparam == platform::kWtsSessionUnlock) return "session_unlock";
      return std::nullopt;
    case platform::kWmDpiChanged:
      return "dpi_change";
    default:
      return std::nullopt;
  }
}

void on_taskbar_created() {
  const std::uint32_t pid = explorer_pid();
  const std::uint32_t previous = g_last_explorer_pid.exchange(pid);
  if (previous != 0 && previous == pid) {
    log(fmt::format("env_event TaskbarCreated pid={} same=1 action=skip", pid));
    return;
  }
  env_reconcile(fmt::format("shell_started pid={}->{} first_boot={}", previous, pid, previous == 0 ? 1 : 0));
}

}  // namespace

std::uint32_t explorer_pid() {
  const Hwnd tray = platform::find_window("Shell_TrayWnd");
  if (!tray) return 0;
  return platform::get_window_thread_process_id(tray).process_id;
}

void set_env_events_cells(Hwnd wallpaper, std::uint32_t pid) {
  g_wallpaper.store(wallpaper.raw);
  g_last_explorer_pid.store(pid);
}

std::uint32_t last_explorer_pid() { return g_last_explorer_pid.load(); }

std::uint32_t taskbar_created_msg() { return g_taskbar_created_msg.load(); }

namespace {

void run_reconcile(std::string_view label, bool layout) {
  const Hwnd wallpaper{g_wallpaper.load()};
  if (!wallpaper) return;
  log(fmt::format("env_event {} action=reconcile", label));
  (void)desktop_reconcile(wallpaper);
  if (layout) (void)desktop_layout(wallpaper);
}

// The reconcile that the triggers inside the last window asked for, at the window's end.
void run_pending_reconcile() {
  std::string label;
  bool layout = false;
  {
    Debounce& d = debounce();
    std::lock_guard<std::mutex> lk(d.mu);
    if (!d.pending_label) return;
    label = std::move(*std::exchange(d.pending_label, std::nullopt));
    layout = std::exchange(d.pending_layout, false);
    d.last_steady_ms = base::clock::steady_ms();
  }
  run_reconcile(label, layout);
}

}  // namespace

void env_reconcile(std::string_view label) {
  const std::int64_t now = base::clock::steady_ms();
  const Hwnd env{g_env_window.load()};
  bool layout = is_display_label(label);
  {
    Debounce& d = debounce();
    std::lock_guard<std::mutex> lk(d.mu);
    const std::int64_t since = d.last_steady_ms ? base::clock::elapsed_ms(*d.last_steady_ms, now) : kEnvReconcileDebounceMs;
    if (since < kEnvReconcileDebounceMs) {
      // Coalesced, not dropped: one reconcile at the window's end covers every trigger inside it.
      const bool armed = d.pending_label.has_value();
      d.pending_label = std::string(label);
      d.pending_layout = d.pending_layout || layout;
      if (armed) return;
      const std::int64_t due = kEnvReconcileDebounceMs - since;
      platform::SysResult<std::uintptr_t> timer = platform::sys_error("SetTimer", platform::kErrorInvalidWindowHandle);
      if (env) timer = platform::set_timer(env, kEnvReconcileTimerId, static_cast<std::uint32_t>(due));
      if (!timer) {
        // Without the timer the next trigger after the window takes the waiting one along.
        log(fmt::format("warn env_event {} coalesce_timer_failed err={}", label, timer.error().text()));
        return;
      }
      log(fmt::format("env_event {} action=coalesce due_ms={}", label, due));
      return;
    }
    d.last_steady_ms = now;
    if (d.pending_label) {
      // A trigger after the window's end whose timer has not fired yet: it runs the waiting one too.
      d.pending_label.reset();
      layout = layout || std::exchange(d.pending_layout, false);
      if (env) (void)platform::kill_timer(env, kEnvReconcileTimerId);
    }
  }
  run_reconcile(label, layout);
}

platform::Lresult env_events_wndproc(Hwnd window, std::uint32_t message, platform::Wparam wparam,
                                     platform::Lparam lparam) {
  pause_reasons(message, wparam, lparam);
  // The display-following threads look again at once (not after the reconcile's debounce).
  if (trigger_label(message, wparam)) stores::notify_display_change();
  if (message == platform::kWmTimer && wparam == kEnvReconcileTimerId) {
    (void)platform::kill_timer(window, kEnvReconcileTimerId);
    run_pending_reconcile();
  } else if (const std::uint32_t taskbar = g_taskbar_created_msg.load(); taskbar != 0 && message == taskbar) {
    on_taskbar_created();
  } else if (auto label = trigger_label(message, wparam)) {
    env_reconcile(*label);
  }
  return platform::def_window_proc(window, message, wparam, lparam);
}

void env_events_thread() {
  // The program's module always exists here: a module handle is only a Windows registration detail, so
  // the thread goes straight to its class.
  (void)platform::register_class({std::string(kEnvEventsClass), &env_events_wndproc, 0});
  platform::CreateWindowArgs args;
  args.ex_style = platform::kWsExNoActivate | platform::kWsExToolWindow;
  args.class_name = std::string(kEnvEventsClass);
  args.title = std::string(kEnvEventsTitle);
  args.style = platform::kWsPopup;
  const auto created = platform::create_window(args);
  if (!created) {
    log(fmt::format("error env_events hidden_window err={} fallback=watchdog_20s", created.error().text()));
    return;
  }
  const Hwnd window = *created;
  g_env_window.store(window.raw);

  g_taskbar_created_msg.store(platform::register_window_message("TaskbarCreated").value_or(0));
  const auto power = platform::register_power_setting_notification(window, platform::kGuidConsoleDisplayState);
  if (!power) log(fmt::format("env_events display_power_registration error={}", power.error().text()));
  (void)platform::wts_register_session_notification(window, platform::kNotifyForThisSession);

  log(fmt::format("env_events ready hwnd={} explorer_pid={} taskbar_msg={}", static_cast<std::int64_t>(window.raw),
                  last_explorer_pid(), taskbar_created_msg()));

  // A failed retrieval ends the loop too: retrying it would spin.
  for (;;) {
    auto got = platform::get_message();
    if (got.status <= 0) break;
    platform::translate_message(got.msg);
    (void)platform::dispatch_message(got.msg);
  }
  if (power) (void)platform::unregister_power_setting_notification(*power);
  g_env_window.store(0);
}

void reset_env_events_for_testing() {
  g_wallpaper.store(0);
  g_last_explorer_pid.store(0);
  g_taskbar_created_msg.store(0);
  g_env_window.store(0);
  Debounce& d = debounce();
  std::lock_guard<std::mutex> lk(d.mu);
  d.last_steady_ms.reset();
  d.pending_label.reset();
  d.pending_layout = false;
}

}  // namespace desktop

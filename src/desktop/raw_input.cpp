#include "desktop/raw_input.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/clock.h"
#include "stores/store_mirror.h"
#include "desktop/pointer_capture.h"
#include "desktop/pointer_queue.h"
#include "platform/input.h"
#include "platform/message.h"

namespace desktop {

using platform::Hwnd;

namespace {

// The watched order: Shift, Ctrl, Alt, the digits, the letters.
std::vector<std::uint32_t> watched_order() {
  std::vector<std::uint32_t> out{platform::kVkShift, platform::kVkControl, platform::kVkMenu};
  for (std::uint32_t k = 0x30; k <= 0x39; ++k) out.push_back(k);
  for (std::uint32_t k = 0x41; k <= 0x5A; ++k) out.push_back(k);
  return out;
}

bool held(std::uint32_t vk) { return platform::get_async_key_state(static_cast<int>(vk)) < 0; }

void on_raw_input(platform::Lparam handle) {
  platform::RawInput in{};
  auto got = platform::get_raw_input_data(handle, &in, sizeof(in));
  if (!got || *got < sizeof(in) || in.header.type != platform::kRimTypeMouse) return;
  auto cursor = platform::get_cursor_pos();
  if (!cursor) return;
  PointerCaptureState& s = pointer_capture_state();
  const std::uint16_t buttons = in.mouse.button_flags;
  if (buttons & platform::kRiMouseLeftButtonDown) {
    std::uint64_t number = s.raw_downs.load() + 1;
    const std::uint64_t decision = s.hook_decision.load();
    const std::uint64_t decided = decision >> 1;
    if (decided > number) number = decided;  // the hook saw presses raw input did not: catch up
    s.raw_downs.store(number);
    wake_hook_liveness();
    if (decided == number && (decision & 1) != 0) {
      s.raw_component_deferred.fetch_add(1);  // the hook captured this very press and queued it itself
    } else {
      // Not captured, or the hook has not decided yet: if it captures later, its press takes this one's
      // place in the queue.
      pointer_event_sink(cursor->x, cursor->y, kPointerRawPress);
    }
  }
  if (buttons & platform::kRiMouseLeftButtonUp) pointer_event_sink(cursor->x, cursor->y, kPointerRelease);
  const bool moved = (in.mouse.flags & platform::kMouseMoveAbsolute) != 0 || in.mouse.last_x != 0 || in.mouse.last_y != 0;
  if (moved && !s.captured.load()) pointer_event_sink(cursor->x, cursor->y, kPointerMove);
}

}  // namespace

platform::Lresult raw_input_wndproc(Hwnd window, std::uint32_t message, platform::Wparam wparam, platform::Lparam lparam) {
  if (message == platform::kWmInput) on_raw_input(lparam);
  return platform::def_window_proc(window, message, wparam, lparam);
}

void raw_input_thread(base::OneShotSender<base::Result<void>> report) {
  if (auto reg = platform::register_class({std::string(kRawMouseObserverClass), &raw_input_wndproc}); !reg) {
    report.send(base::err("Raw Input 窗口类注册失败"));
    return;
  }
  auto window = platform::create_window({0, std::string(kRawMouseObserverClass), "", 0, {}, platform::kHwndMessage, nullptr});
  if (!window) {
    report.send(base::err(window.error().text()));
    return;
  }
  const platform::RawInputDevice mouse{1, 2, platform::kRidevInputSink, *window};
  if (auto reg = platform::register_raw_input_devices({mouse}); !reg) {
    (void)platform::destroy_window(*window);
    report.send(base::err(reg.error().text()));
    return;
  }
  report.send({});
  for (;;) {
    auto got = platform::get_message();
    if (got.status <= 0) break;
    platform::translate_message(got.msg);
    (void)platform::dispatch_message(got.msg);
  }
  if (platform::is_window(*window)) (void)platform::destroy_window(*window);
}

// ---- keyboard shortcut state ----

std::optional<ShortcutKeys> parse_shortcut(std::string_view text) {
  if (text.empty() || text.size() > 40) return std::nullopt;
  ShortcutKeys out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = text.find('+', start);
    const std::string_view part = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    std::uint32_t vk = 0;
    bool modifier = true;
    if (part == "Shift") {
      vk = platform::kVkShift;
    } else if (part == "Ctrl") {
      vk = platform::kVkControl;
    } else if (part == "Alt") {
      vk = platform::kVkMenu;
    } else if (part.size() == 1 && ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= '0' && part[0] <= '9'))) {
      vk = static_cast<std::uint32_t>(part[0]);
      modifier = false;
    } else {
      return std::nullopt;
    }
    auto& list = modifier ? out.modifiers : out.keys;
    if (std::find(list.begin(), list.end(), vk) == list.end()) list.push_back(vk);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return out;
}

std::vector<std::uint32_t> pressed_shortcut_keys(const std::optional<ShortcutKeys>& shortcut) {
  std::vector<std::uint32_t> out;
  if (!shortcut) return out;
  const bool modifiers_down = std::all_of(shortcut->modifiers.begin(), shortcut->modifiers.end(), held);
  auto in = [](const std::vector<std::uint32_t>& list, std::uint32_t vk) {
    return std::find(list.begin(), list.end(), vk) != list.end();
  };
  static const std::vector<std::uint32_t> order = watched_order();
  for (std::uint32_t vk : order) {
    const bool wanted = in(shortcut->modifiers, vk) || (modifiers_down && in(shortcut->keys, vk));
    if (wanted && held(vk)) out.push_back(vk);
  }
  return out;
}

std::string shortcut_state_script(const std::vector<std::uint32_t>& keys) {
  return fmt::format("window.__yibShortcutState&&window.__yibShortcutState([{}]);void 0", fmt::join(keys, ", "));
}

void shortcut_state_step(ShortcutPollState& st, const ShortcutPollServices& services, std::int64_t now) {
  if (!st.loaded_at || base::clock::elapsed_ms(*st.loaded_at, now) >= kShortcutReloadMs) {
    st.loaded_at = now;
    const auto text = services.fishing_shortcut ? services.fishing_shortcut() : std::nullopt;
    st.shortcut = text ? parse_shortcut(*text) : std::nullopt;
  }
  std::vector<std::uint32_t> keys = pressed_shortcut_keys(st.shortcut);
  if (keys == st.previous) return;
  if (services.eval_in_wallpaper) services.eval_in_wallpaper(shortcut_state_script(keys));
  st.previous = std::move(keys);
}

void shortcut_state_poll(ShortcutPollServices services) {
  ShortcutPollState st;
  for (;;) {
    shortcut_state_step(st, services, base::clock::steady_ms());
    if (!st.shortcut && st.previous.empty()) {
      // No shortcut, and none reported held: nothing can change until the settings are written again.
      (void)stores::store_mirror_source_signal().wait_until(base::clock::kNoDeadline);
      st.loaded_at.reset();
      continue;
    }
    base::clock::sleep_ms(kShortcutPollMs);
  }
}

}  // namespace desktop

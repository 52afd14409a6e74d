#include "desktop/raw_input.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>

#include "base/clock.h"
#include "stores/store_mirror.h"
#include "desktop/pointer_capture.h"
#include "desktop/pointer_queue.h"
#include "platform/file_watch.h"
#include "platform/input.h"
#include "platform/message.h"

namespace desktop {

using platform::Hwnd;

namespace {

// The watched keys: Shift, Ctrl, Alt, the digits, the letters. Their order is their codes' order.
bool watched(std::uint32_t vk) {
  return (vk >= platform::kVkShift && vk <= platform::kVkMenu) || (vk >= 0x30 && vk <= 0x39) || (vk >= 0x41 && vk <= 0x5A);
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
  // Runs every 25 ms: each key of the shortcut is read once, into a set of codes (every watched code is
  // below 128) that is then listed in ascending order, which is the watched order.
  std::array<std::uint64_t, 2> down{};
  const auto note = [&](std::uint32_t vk) {
    if (!held(vk)) return false;
    if (watched(vk)) down[vk / 64] |= std::uint64_t{1} << (vk % 64);
    return true;
  };
  bool modifiers_down = true;
  for (std::uint32_t vk : shortcut->modifiers) modifiers_down = note(vk) && modifiers_down;
  if (modifiers_down) {
    for (std::uint32_t vk : shortcut->keys) (void)note(vk);
  }
  for (std::size_t word = 0; word < down.size(); ++word) {
    for (std::uint64_t bits = down[word]; bits != 0; bits &= bits - 1) {
      out.push_back(static_cast<std::uint32_t>(word * 64 + static_cast<std::size_t>(std::countr_zero(bits))));
    }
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
      // No shortcut, and none reported held: nothing can change until the settings are written again, by
      // this program or by another one (a document edited by hand).
      std::optional<platform::FileChangeWatch> watch;
      if (const auto file = services.settings_file ? services.settings_file() : std::nullopt) {
        auto started = platform::watch_file_changes(file->parent_path(), file->filename().string(),
                                                    [] { stores::store_mirror_source_signal().wake(); });
        if (started) watch = std::move(*started);
      }
      // A document written before the watch began is read now; a shortcut found there is polled at once.
      st.loaded_at.reset();
      shortcut_state_step(st, services, base::clock::steady_ms());
      if (!st.shortcut) {
        (void)stores::store_mirror_source_signal().wait_until(base::clock::kNoDeadline);
        st.loaded_at.reset();
      }
      continue;
    }
    base::clock::sleep_ms(kShortcutPollMs);
  }
}

}  // namespace desktop

// Two small observers of the user's input that feed the pond page.
//
// The raw mouse observer: a message-only window of class YibRawMouseObserver registered for the mouse's raw
// input with input sink, so it hears the mouse whatever window has the focus. It turns the left button and
// the movement into pointer events for the mouse pump and leaves to the mouse hook the presses that the hook
// captured: for each press it reads the hook's published decision on that very press, so a region turning
// fresh or stale between the two never loses a press.
//
// The keyboard shortcut state: a poll every 25 ms that tells the wallpaper page which keys of the configured
// fishing shortcut are held, and only those: the shortcut's modifiers, and its letters and digits only while
// every one of its modifiers is down. Nothing else typed on the machine reaches the page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "platform/types.h"
#include "platform/window.h"

namespace desktop {

inline constexpr std::string_view kRawMouseObserverClass = "YibRawMouseObserver";

// Registers the class, makes the window, registers it for raw mouse input, reports success (or the error
// text) on `report` and runs the window's message loop until WM_QUIT; then destroys the window.
void raw_input_thread(base::OneShotSender<base::Result<void>> report);

platform::Lresult raw_input_wndproc(platform::Hwnd window, std::uint32_t message, platform::Wparam wparam,
                                    platform::Lparam lparam);

// ---- keyboard shortcut state ----

inline constexpr std::int64_t kShortcutPollMs = 25;
// How often the poll reads the configured shortcut again.
inline constexpr std::int64_t kShortcutReloadMs = 1000;

// The virtual keys of a shortcut such as "Ctrl+Shift+F": modifiers (Shift 0x10, Ctrl 0x11, Alt 0x12) and
// the letters and digits. Nothing for a text the settings would refuse.
struct ShortcutKeys {
  std::vector<std::uint32_t> modifiers;
  std::vector<std::uint32_t> keys;
  friend bool operator==(const ShortcutKeys&, const ShortcutKeys&) = default;
};
std::optional<ShortcutKeys> parse_shortcut(std::string_view text);

// The keys of the shortcut held now, in the watched order (Shift, Ctrl, Alt, 0-9, A-Z): its modifiers that
// are down, then its letters and digits that are down while every one of its modifiers is down. Without a
// shortcut nothing is reported.
std::vector<std::uint32_t> pressed_shortcut_keys(const std::optional<ShortcutKeys>& shortcut);

// "window.__yibShortcutState&&window.__yibShortcutState([17, 65]);void 0".
std::string shortcut_state_script(const std::vector<std::uint32_t>& keys);

struct ShortcutPollServices {
  std::function<void(std::string_view script)> eval_in_wallpaper;
  // The setting fishingShortcut; none when unset or unreadable.
  std::function<std::optional<std::string>()> fishing_shortcut;
  // The settings document that holds it, watched while no shortcut is set so that a document another
  // program writes is seen too. Unset: only this program's own writes wake the poll.
  std::function<std::optional<std::filesystem::path>()> settings_file;
};

struct ShortcutPollState {
  std::vector<std::uint32_t> previous;
  std::optional<ShortcutKeys> shortcut;
  std::optional<std::int64_t> loaded_at;
};
// One turn: reloads the shortcut when due, then evaluates the script when the held keys changed.
void shortcut_state_step(ShortcutPollState& st, const ShortcutPollServices& services, std::int64_t now);
// Thread body; never returns.
void shortcut_state_poll(ShortcutPollServices services);

}  // namespace desktop

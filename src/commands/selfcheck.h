// The self-check cases of `yib_simulate`: small checks and simulations of the desktop integration that a
// developer or a test page triggers (detach the wallpaper, restart the shell, switch the self-check
// watchdog, ask what lies under a point, check the geometry arithmetic, quit). They are served only in
// diagnostics mode ("--diag"); otherwise every case is an unknown one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/types.h"

namespace commands {

// What the cases take from the shell.
struct SelfCheckServices {
  // Sets the desktop watchdog's self-check switch (and logs it).
  std::function<void(bool on)> set_selfcheck_watchdog;
  // "quit": the wallpaper's teardown, then the framework's exit with the code.
  std::function<void(platform::Hwnd wallpaper)> teardown;
  std::function<void(int code)> exit_app;
};
void set_selfcheck_services(SelfCheckServices services);
SelfCheckServices selfcheck_services();

// "未知的模拟用例:<case>".
std::string unknown_simulate_case(std::string_view name);

// The cases both dispatchers pass on: "coverage", "explorer-restart", "shell-detach", "watchdog-off",
// "watchdog-on" and "pointer:x,y". `window` is the wallpaper window (invoke side) or the calling host's
// window (bridge). Outside diagnostics mode every case is unknown.
base::Result<std::string> simulate_case(std::string_view name, std::optional<platform::Hwnd> window);

// The invoke side: "quit" and "fake-multi" of its own, every other case through simulate_case.
base::Result<std::string> invoke_simulate(std::string_view name, std::optional<platform::Hwnd> wallpaper);

// "pointer:x,y": the two signed 32-bit coordinates (blanks around each piece allowed, pieces after the
// second ignored), or nothing for any other form.
std::optional<platform::Point> parse_pointer_case(std::string_view name);

// The two geometry self-checks of "fake-multi" on the wallpaper window, joined by a line feed.
std::string fake_multi_report(platform::Hwnd wallpaper);

}  // namespace commands

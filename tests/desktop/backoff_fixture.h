// Scaffolding of the full-screen back-off tests: the desktop fixture with windows of another program, a
// second monitor on demand, and a page that records what the back-off sends it and prints.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "desktop/backoff.h"
#include "desktop/fullscreen.h"
#include "desktop_fixture.h"

namespace desktoptest {

inline constexpr Rect kLeft{0, 0, 1920, 1080};
inline constexpr Rect kLeftWork{0, 0, 1920, 1040};
inline constexpr Rect kRight{1920, 0, 3840, 1080};
inline constexpr Rect kRightWork{1920, 0, 3840, 1040};

// What the thread bodies sent to the page and printed, with the clock's steady ms.
struct PageRecord {
  std::mutex mu;
  std::vector<std::pair<std::int64_t, std::string>> scripts;
  std::vector<std::string> printed;

  desktop::BackoffPage page() {
    desktop::BackoffPage p;
    p.eval_in_wallpaper = [this](std::string_view s) {
      std::lock_guard<std::mutex> lk(mu);
      scripts.emplace_back(base::clock::steady_ms(), std::string(s));
    };
    p.print = [this](std::string_view line) {
      std::lock_guard<std::mutex> lk(mu);
      printed.emplace_back(line);
    };
    return p;
  }
  std::vector<std::pair<std::int64_t, std::string>> sent() {
    std::lock_guard<std::mutex> lk(mu);
    return scripts;
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lk(mu);
    return printed;
  }
};

class BackoffTest : public DesktopTest {
 public:
  void SetUp() override {
    DesktopTest::SetUp();
    desktop::reset_backoff_for_testing();
    game_thread_ = sim::main_thread_of(sim::add_process("game.exe"));
  }
  void TearDown() override {
    desktop::reset_backoff_for_testing();
    DesktopTest::TearDown();
  }

  void two_monitors() { sim::set_monitors({{kLeft, kLeftWork}, {kRight, kRightWork}}); }

  // A titled top-level window of another program.
  Hwnd game_window(Rect rect, std::uint32_t style = kWsVisible | kWsPopup, std::uint32_t ex_style = 0,
                   std::string cls = "GameWnd", std::string title = "Game") {
    sim::ForeignWindow w;
    w.thread_id = game_thread_;
    w.class_name = std::move(cls);
    w.title = std::move(title);
    w.style = style;
    w.ex_style = ex_style;
    w.rect = rect;
    return sim::create_foreign_window(w);
  }

  // A selection of one display with the monitor rectangle `rect`, or of all displays.
  static stores::DisplaySelection one_display(Rect rect) {
    stores::DisplayInfo d;
    d.id = "disp";
    d.device = "\\\\.\\DISPLAY2";
    d.number = 2;
    d.rect = rect;
    d.work_area = rect;
    return {d, "selected display 2"};
  }
  static stores::DisplaySelection all_displays() { return {std::nullopt, "selected=all(union)"}; }

 protected:
  std::uint32_t game_thread_ = 0;
};

}  // namespace desktoptest

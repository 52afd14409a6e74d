// Scaffolding of the desktop-layer tests: a fresh simulated desktop on the virtual clock, captured attach-log
// lines, a thread of ours that owns the wallpaper window and runs work handed to it (as a host thread does
// through its task queue), and a driver that calls the desktop layer from another thread while moving
// virtual time.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/attach_log.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/thread.h"
#include "desktop/desktop_layer.h"
#include "platform/message.h"
#include "platform/shell.h"
#include "platform/sim/control.h"
#include "platform/sim/shell_control.h"
#include "platform/window.h"

namespace desktoptest {

using namespace platform;

inline constexpr std::uint32_t kRunWork = kWmApp + 0x40;

// Work handed to the owner thread, and the threads it ran on.
inline std::mutex g_work_mu;
inline std::deque<std::function<void()>> g_work;
inline std::vector<std::uint32_t> g_work_threads;

inline Lresult owner_proc(Hwnd h, std::uint32_t msg, Wparam w, Lparam l) {
  if (msg == kRunWork) {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard<std::mutex> lk(g_work_mu);
        if (g_work.empty()) break;
        job = std::move(g_work.front());
        g_work.pop_front();
        g_work_threads.push_back(current_thread_id());
      }
      job();
    }
    return 0;
  }
  if (msg == kWmDestroy) {
    post_quit_message(0);
    return 0;
  }
  return def_window_proc(h, msg, w, l);
}

// The poster the desktop layer gets: queue, then wake the owner.
inline bool post_work(Hwnd window, std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lk(g_work_mu);
    g_work.push_back(std::move(work));
  }
  return post_message(window, kRunWork).has_value();
}

inline constexpr Rect kUnion{0, 0, 1920, 1080};

class DesktopTest : public ::testing::Test {
 public:
  void SetUp() override {
    base::clock::install_virtual(1'700'000'000'000);
    sim::reset();
    sim::set_monitors({{kUnion, {0, 0, 1920, 1040}}});
    app::reset_attach_log_for_testing();
    app::set_echo_sink_for_testing([this](std::string_view line) {
      std::lock_guard<std::mutex> lk(log_mu_);
      log_.emplace_back(line);
    });
    desktop::reset_desktop_layer_for_testing();
    {
      std::lock_guard<std::mutex> lk(g_work_mu);
      g_work.clear();
      g_work_threads.clear();
    }
    desktop::DesktopServices services;
    services.post_to_window_thread = post_work;
    desktop::set_desktop_services(services);
  }

  void TearDown() override {
    if (owner_tid_) sim::set_thread_hung(owner_tid_, false);
    base::clock::advance(2000);  // lets the delayed no-activate pass run out
    if (window_ && is_window(window_)) (void)post_message(window_, kWmClose);
    for (int i = 0; i < 100 && owner_.joinable() && is_window(window_); ++i) base::clock::advance(50);
    base::clock::run_until_idle();
    if (owner_.joinable()) owner_.join();
    app::set_echo_sink_for_testing({});
    desktop::reset_desktop_layer_for_testing();
  }

  // Starts the owner thread; it creates the wallpaper window (top-level unless `parent` is given) and pumps
  // its messages until the window is destroyed.
  Hwnd start_owner(Rect rect = {100, 100, 900, 700}, Hwnd parent = {}, std::string class_name = "YibDesktopTestWallpaper") {
    (void)register_class({class_name, owner_proc});
    auto [tx, rx] = base::oneshot<std::pair<Hwnd, std::uint32_t>>();
    auto h = base::spawn("yib-wallpaper-host", [tx = std::move(tx), rect, parent, class_name]() mutable {
      const std::uint32_t style = kWsVisible | (parent ? kWsChild : kWsPopup);
      auto made = create_window({0, class_name, "Yib Wallpaper", style, rect, parent, nullptr});
      if (!made) {
        tx.send({Hwnd{}, 0});
        return;
      }
      tx.send({*made, current_thread_id()});
      for (;;) {
        auto got = get_message();
        if (got.status <= 0) break;
        dispatch_message(got.msg);
      }
    });
    EXPECT_TRUE(h.has_value());
    owner_ = std::move(*h);
    auto got = rx.recv();
    EXPECT_TRUE(got.has_value());
    window_ = got->first;
    owner_tid_ = got->second;
    base::clock::run_until_idle();
    return window_;
  }

  // Runs `fn` on a thread of its own (a caller such as the watchdog) and moves virtual time in 50 ms steps
  // until it answers; nullopt when `limit_ms` of virtual time passed first.
  template <class T>
  std::optional<T> drive(std::function<T()> fn, std::int64_t limit_ms = 60'000) {
    auto [tx, rx] = base::oneshot<T>();
    auto h = base::spawn("caller", [tx = std::move(tx), fn = std::move(fn)]() mutable { tx.send(fn()); });
    EXPECT_TRUE(h.has_value());
    std::optional<T> out;
    for (std::int64_t waited = 0; waited <= limit_ms; waited += 50) {
      base::clock::run_until_idle();
      if (auto got = rx.try_recv()) {
        out = std::move(*got);
        break;
      }
      base::clock::advance(50);
    }
    if (out) EXPECT_TRUE(h->join());
    else pending_.push_back(std::move(*h));
    return out;
  }

  base::Result<void> attach() {
    const Hwnd w = window_;
    auto r = drive<base::Result<void>>([w] { return desktop::desktop_attach(w); });
    EXPECT_TRUE(r.has_value()) << "attach did not finish";
    return r.value_or(base::err("did not finish"));
  }

  std::vector<std::string> log_lines() {
    std::lock_guard<std::mutex> lk(log_mu_);
    return log_;
  }
  bool logged(std::string_view needle) { return count_logged(needle) > 0; }
  std::size_t count_logged(std::string_view needle) {
    auto lines = log_lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != l.npos; });
  }
  void clear_log() {
    std::lock_guard<std::mutex> lk(log_mu_);
    log_.clear();
  }

  std::intptr_t style(Hwnd h, int index = kGwlStyle) { return get_window_long_ptr(h, index).value_or(0); }

  // A window of the running shell's process (for scenes the presets do not build).
  Hwnd shell_window(std::string cls, Hwnd parent = {}, bool at_bottom = false, std::uint32_t ex_style = 0) {
    sim::ForeignWindow w;
    w.thread_id = sim::shell_windows().thread_id;
    w.class_name = std::move(cls);
    w.style = kWsVisible | (parent ? kWsChild : 0);
    w.ex_style = ex_style;
    w.rect = kUnion;
    w.parent = parent;
    w.at_bottom = at_bottom;
    return sim::create_foreign_window(w);
  }

 protected:
  Hwnd window_;
  std::uint32_t owner_tid_ = 0;
  base::JoinHandle owner_;
  std::vector<base::JoinHandle> pending_;

 private:
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

}  // namespace desktoptest

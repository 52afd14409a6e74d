// Shared scaffolding of the simulated-desktop tests: a fresh scene on the virtual clock, a recording window
// class, and a UI thread that owns a window and pumps its queue until WM_QUIT.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/thread.h"
#include "platform/message.h"
#include "platform/sim/control.h"
#include "platform/window.h"

namespace simtest {

using namespace platform;

// What a recording window procedure saw, on which thread.
struct Seen {
  Hwnd hwnd;
  std::uint32_t message = 0;
  Wparam wparam = 0;
  std::uint32_t thread_id = 0;
  std::int64_t at_ms = 0;
};

inline std::mutex g_seen_mu;
inline std::vector<Seen> g_seen;
// Optional extra behaviour of the recording procedure (set by a test before its windows receive messages).
inline std::function<std::optional<Lresult>(Hwnd, std::uint32_t, Wparam, Lparam)> g_hook;

inline Lresult recording_proc(Hwnd h, std::uint32_t msg, Wparam w, Lparam l) {
  {
    std::lock_guard<std::mutex> lk(g_seen_mu);
    g_seen.push_back({h, msg, w, current_thread_id(), base::clock::steady_ms()});
  }
  if (g_hook) {
    if (auto r = g_hook(h, msg, w, l)) return *r;
  }
  return def_window_proc(h, msg, w, l);
}

inline std::vector<Seen> seen(std::uint32_t message) {
  std::lock_guard<std::mutex> lk(g_seen_mu);
  std::vector<Seen> out;
  for (const auto& s : g_seen) {
    if (s.message == message) out.push_back(s);
  }
  return out;
}

inline std::vector<Seen> seen_by(Hwnd h) {
  std::lock_guard<std::mutex> lk(g_seen_mu);
  std::vector<Seen> out;
  for (const auto& s : g_seen) {
    if (s.hwnd == h) out.push_back(s);
  }
  return out;
}

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::clock::install_virtual(1'700'000'000'000);
    sim::reset();
    {
      std::lock_guard<std::mutex> lk(g_seen_mu);
      g_seen.clear();
    }
    g_hook = nullptr;
    ASSERT_TRUE(register_class({"SimRec", recording_proc}).has_value());
  }
  void TearDown() override { g_hook = nullptr; }

  static Hwnd make(std::string title, Rect rect = {0, 0, 100, 100}, std::uint32_t style = kWsVisible,
                   Hwnd parent = {}, std::uint32_t ex_style = 0) {
    auto h = create_window({ex_style, "SimRec", std::move(title), style, rect, parent, nullptr});
    EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().full_text());
    return h.value_or(Hwnd{});
  }
};

// A thread of this process that owns windows and pumps its queue until WM_QUIT. `setup` runs on the thread
// before the loop and answers the window the test talks to.
class UiThread {
 public:
  explicit UiThread(std::function<Hwnd()> setup) {
    auto [tx, rx] = base::oneshot<std::pair<Hwnd, std::uint32_t>>();
    auto h = base::spawn("sim-ui", [setup = std::move(setup), tx = std::move(tx)]() mutable {
      const Hwnd w = setup();
      tx.send({w, current_thread_id()});
      for (;;) {
        auto r = get_message();
        if (r.status <= 0) break;
        translate_message(r.msg);
        dispatch_message(r.msg);
      }
    });
    EXPECT_TRUE(h.has_value());
    handle_ = std::move(*h);
    auto got = rx.recv();
    EXPECT_TRUE(got.has_value());
    if (got) std::tie(hwnd, tid) = *got;
  }
  ~UiThread() { stop(); }
  void stop() {
    if (!handle_.joinable()) return;
    (void)post_thread_message(tid, kWmQuit);
    handle_.join();
  }
  bool join() { return handle_.join(); }

  Hwnd hwnd;
  std::uint32_t tid = 0;

 private:
  base::JoinHandle handle_;
};

}  // namespace simtest

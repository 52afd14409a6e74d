// Scaffolding of the pointer tests: a fresh simulated desktop with the shell's raised layout on the virtual
// clock, captured attach-log lines, pond windows of this process registered as ready host instances, and the
// page scripts queued for a pond (the test thread owns the pond windows and never drains their queues).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "core/attach_log.h"
#include "desktop/cursor_probe.h"
#include "desktop/mouse_pump.h"
#include "desktop/pointer_capture.h"
#include "desktop/pointer_queue.h"
#include "desktop/pointer_regions.h"
#include "host/coordinator.h"
#include "host/task_queue.h"
#include "platform/input.h"
#include "platform/message.h"
#include "platform/sim/control.h"
#include "platform/sim/input_control.h"
#include "platform/sim/shell_control.h"
#include "platform/window.h"

namespace pointertest {

using namespace platform;

inline json::Value parse(std::string_view text) { return json::parse(text).value(); }

class PointerTest : public ::testing::Test {
 public:
  void SetUp() override {
    base::clock::install_virtual(1'700'000'000'000);
    sim::reset();
    shell_ = sim::raised();
    reset_all();
    app::reset_attach_log_for_testing();
    app::set_echo_sink_for_testing([this](std::string_view line) {
      std::lock_guard<std::mutex> lk(log_mu_);
      log_.emplace_back(line);
    });
  }
  void TearDown() override {
    base::clock::run_until_idle();
    app::set_echo_sink_for_testing({});
    reset_all();
  }

  static void reset_all() {
    host::reset_host_registry_for_testing();
    host::reset_host_task_queues_for_testing();
    desktop::reset_pointer_capture_for_testing();
    desktop::reset_pointer_queue_for_testing();
    desktop::reset_cursor_probe_for_testing();
    desktop::reset_mouse_pump_for_testing();
  }

  bool logged(std::string_view needle) {
    std::lock_guard<std::mutex> lk(log_mu_);
    return std::any_of(log_.begin(), log_.end(), [&](const std::string& l) { return l.find(needle) != l.npos; });
  }
  int count_logged(std::string_view needle) {
    std::lock_guard<std::mutex> lk(log_mu_);
    return static_cast<int>(std::count_if(log_.begin(), log_.end(), [&](const std::string& l) { return l.find(needle) != l.npos; }));
  }

  // A top-level window of this process, owned by the test thread.
  Hwnd own_window(Rect rect, std::string cls = "YibPointerTestPond", bool visible = true) {
    (void)register_class({cls, &def_window_proc});
    return create_window({0, cls, "Yib Wallpaper", (visible ? kWsVisible : 0u) | kWsPopup, rect, {}, nullptr}).value();
  }

  // A pond: a window of ours registered and ready under `id`.
  host::InstanceKey pond(Rect rect, std::string id = "legacy", bool ready = true, bool visible = true) {
    const Hwnd w = own_window(rect, "YibPointerTestPond", visible);
    auto reg = host::lock_host_registry();
    const auto h = static_cast<std::int64_t>(w.raw);
    const std::uint64_t gen = host::register_instance(**reg, id, h, host::kRolePond).value();
    if (ready) {
      EXPECT_TRUE(host::mark_instance_ready(**reg, {h, gen}));
    }
    return {h, gen};
  }

  static Hwnd hwnd_of(host::InstanceKey key) { return Hwnd{static_cast<std::uintptr_t>(key.handle)}; }

  // The page scripts queued for a pond since the last call.
  std::vector<std::string> take_scripts(host::InstanceKey key) {
    std::vector<std::string> out;
    auto queues = host::host_task_queues().lock();
    auto it = queues->find(key);
    if (it == queues->end()) return out;
    for (const host::HostTask& t : it->second.tasks) {
      if (const auto* page = std::get_if<host::HostToPage>(&t)) out.push_back(page->script);
    }
    it->second.tasks.clear();
    return out;
  }

  // Every queued pointer event, taken out of the queue.
  static std::vector<desktop::PointerEvent> take_events() {
    std::vector<desktop::PointerEvent> out;
    desktop::PointerEventQueue* q = desktop::pointer_event_queue();
    if (!q) return out;
    std::lock_guard<std::mutex> lk(q->mu);
    out.assign(q->st.events.begin(), q->st.events.end());
    q->st.events.clear();
    return out;
  }

  // The mouse hook as Windows calls it.
  static Lresult hook(std::uint32_t message, Point pt, std::int16_t wheel = 0) {
    MsllHookStruct info{pt, static_cast<std::uint32_t>(static_cast<std::uint16_t>(wheel)) << 16, 0, 0, 0};
    return desktop::pointer_hook_proc(kHcAction, message, reinterpret_cast<Lparam>(&info));
  }

  static void report(host::InstanceKey key, std::string_view rects) {
    ASSERT_TRUE(desktop::host_pointer_regions(key, parse(rects), true, false));
  }

  sim::ShellWindows shell_;

 private:
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

}  // namespace pointertest

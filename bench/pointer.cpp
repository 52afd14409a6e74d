// Pointer input on the simulated desktop, each figure beside a floor measured in the same run:
// - the mouse hook's decision for one left press (regions lookup, capture decision, hand-off to the queue)
//   with 1, 50 and 500 regions sent by each of 3 ponds: its p99 in microseconds beside an empty hook
//   procedure called the same way ("ratio_vs_empty_p50", "ratio_vs_empty_p99"), and the cost of a press's
//   whole trip through the system's low-level hook call (to the hook thread and back) with our procedure
//   against the same trip with an empty procedure ("ratio_vs_empty");
// - the mouse pump's own work for one event, from the queue to the posted page script (p99);
// - the pump's wake-ups while the mouse rests, against its timers ("extra_wakeups" must be 0);
// - the cursor probe's cost per call, and its share of one core at the hover probe's 12 ms pace.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/thread.h"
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
#include "platform/sim/uia_control.h"
#include "platform/window.h"

namespace {

using namespace platform;
using Clock = std::chrono::steady_clock;

double p99_us(std::vector<double>& ns) {
  if (ns.empty()) return 0;
  std::sort(ns.begin(), ns.end());
  return ns[std::min(ns.size() - 1, ns.size() * 99 / 100)] / 1000.0;
}

Lresult empty_hook(int code, Wparam message, Lparam record) { return call_next_hook_ex({}, code, message, record); }

// Three ponds side by side, each a window of ours reporting `regions` rectangles (at most 64 are kept).
struct Scene {
  std::vector<host::InstanceKey> ponds;
  int regions = 0;
  explicit Scene(int regions) : regions(regions) {
    sim::reset();
    (void)sim::raised();
    host::reset_host_registry_for_testing();
    host::reset_host_task_queues_for_testing();
    desktop::reset_pointer_capture_for_testing();
    desktop::reset_pointer_queue_for_testing();
    desktop::reset_mouse_pump_for_testing();
    desktop::reset_cursor_probe_for_testing();
    app::set_echo_sink_for_testing([](std::string_view) {});
    (void)register_class({"YibBenchPond", &def_window_proc});
    for (int p = 0; p < 3; ++p) {
      const Rect r{p * 640, 0, p * 640 + 640, 1000};
      const Hwnd w = create_window({0, "YibBenchPond", "", kWsVisible | kWsPopup, r, {}, nullptr}).value();
      const auto h = static_cast<std::int64_t>(w.raw);
      {
        // Released before the regions are sent: that path takes the registry lock itself.
        auto reg = host::lock_host_registry();
        // The first is the main pond (the mouse pump finds it by its window); the others serve no display.
        const std::string id = p == 0 ? std::string(host::kLegacyInstanceId) : "pond" + std::to_string(p);
        const std::uint64_t gen = host::register_instance(**reg, id, h, host::kRolePond).value();
        (void)host::mark_instance_ready(**reg, {h, gen});
        ponds.push_back({h, gen});
      }
      send_regions(ponds.back(), r, regions);
    }
    desktop::pointer_capture_start_for_testing(Hwnd{static_cast<std::uintptr_t>(ponds[0].handle)});
    (void)desktop::publish_pointer_event_queue();
  }
  // Regions count for 599 ms after a report, as a page's reports keep them fresh: a long run sends again.
  void refresh() {
    for (const host::InstanceKey& pond : ponds) {
      auto r = get_window_rect(Hwnd{static_cast<std::uintptr_t>(pond.handle)});
      if (r) send_regions(pond, *r, regions);
    }
  }
  static void send_regions(host::InstanceKey pond, const Rect& r, int regions) {
    json::Array rects;
    for (int i = 0; i < regions; ++i) {
      json::Object o;
      o["x"] = json::Value::integer(r.left + (i % 20) * 30);
      o["y"] = json::Value::integer((i / 20) * 30);
      o["w"] = json::Value::integer(20);
      o["h"] = json::Value::integer(20);
      rects.push_back(json::Value(std::move(o)));
    }
    if (!desktop::host_pointer_regions(pond, json::Value(std::move(rects)), true, false)) std::abort();
  }
  // A point in the last kept region of the last pond: the lookup walks everything before it.
  static Point last_region_point(int regions) {
    const int i = std::min(regions, 64) - 1;
    return {2 * 640 + (i % 20) * 30 + 10, (i / 20) * 30 + 10};
  }
};

void drain_queue() {
  desktop::PointerEventQueue* q = desktop::pointer_event_queue();
  std::lock_guard<std::mutex> lk(q->mu);
  q->st.events.clear();
}

// The hook procedure is called through a pointer the compiler cannot see through, as the system calls it;
// the floor is the empty procedure called the same way.
HookProc volatile g_ours = &desktop::pointer_hook_proc;
HookProc volatile g_empty = &empty_hook;

Lresult call_proc(HookProc proc, std::uint32_t message, Point pt) {
  MsllHookStruct info{pt, 0, 0, 0, 0};
  return proc(kHcAction, message, reinterpret_cast<Lparam>(&info));
}
Lresult call_hook(std::uint32_t message, Point pt) { return call_proc(g_ours, message, pt); }

double median_us(std::vector<double> ns) {
  if (ns.empty()) return 0;
  const auto mid = ns.begin() + static_cast<std::ptrdiff_t>(ns.size() / 2);
  std::nth_element(ns.begin(), mid, ns.end());
  return *mid / 1000.0;
}

void BM_HookDecision(benchmark::State& state) {
  const int regions = static_cast<int>(state.range(0));
  Scene scene(regions);
  const Point at = Scene::last_region_point(regions);
  std::vector<double> ns, empty_ns;
  for (auto _ : state) {
    const auto e0 = Clock::now();
    benchmark::DoNotOptimize(call_proc(g_empty, kWmLButtonDown, at));
    const auto t0 = Clock::now();
    const Lresult r = call_hook(kWmLButtonDown, at);
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(r);
    empty_ns.push_back(std::chrono::duration<double, std::nano>(t0 - e0).count());
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    (void)call_hook(kWmLButtonUp, at);
    if (ns.size() % 64 == 0) drain_queue();
    if (ns.size() % 4096 == 0) {
      state.PauseTiming();
      scene.refresh();
      state.ResumeTiming();
    }
    if (r != 1) {
      state.SkipWithError("the press was not captured");
      break;
    }
  }
  const double empty_p50 = median_us(empty_ns), p50 = median_us(ns);
  state.counters["p99_us"] = p99_us(ns);
  state.counters["empty_p99_us"] = p99_us(empty_ns);
  if (empty_p50 > 0) state.counters["ratio_vs_empty_p50"] = p50 / empty_p50;
  if (state.counters["empty_p99_us"] > 0)
    state.counters["ratio_vs_empty_p99"] = state.counters["p99_us"] / state.counters["empty_p99_us"];
}
BENCHMARK(BM_HookDecision)->Arg(1)->Arg(50)->Arg(500);

// A press and a release through the system's low-level hook call, the hook on a thread of its own.
double trip_ns(HookProc proc, Point at, int presses, int* swallowed = nullptr) {
  std::atomic<std::uint32_t> tid{0};
  auto t = base::spawn("bench-hook", [&] {
    auto h = set_windows_hook_ex(kWhMouseLl, proc);
    tid = current_thread_id();
    for (;;) {
      auto got = get_message();
      if (got.status <= 0) break;
      dispatch_message(got.msg);
    }
    if (h) (void)unhook_windows_hook_ex(*h);
  }).value();
  while (tid.load() == 0 || sim::low_level_hooks().empty()) std::this_thread::yield();
  auto run = [&](int n) {
    const std::size_t base = sim::input_record_count();
    for (int i = 0; i < n; ++i) {
      sim::inject_mouse({kWmLButtonDown, at});
      sim::inject_mouse({kWmLButtonUp, at});
    }
    while (sim::input_record_count() < base + 2 * static_cast<std::size_t>(n)) std::this_thread::yield();
  };
  run(50);  // warm-up
  const std::size_t first = sim::input_record_count();
  const auto t0 = Clock::now();
  run(presses);
  const auto t1 = Clock::now();
  if (swallowed) {
    const std::vector<sim::InputRecord> records = sim::input_records();
    *swallowed = static_cast<int>(std::count_if(records.begin() + static_cast<std::ptrdiff_t>(first), records.end(),
                                                [](const sim::InputRecord& r) { return r.swallowed; }));
  }
  drain_queue();
  (void)post_thread_message(tid.load(), kWmQuit);
  (void)t.join();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / (2.0 * presses);
}

void BM_HookTripVsEmpty(benchmark::State& state) {
  const int regions = static_cast<int>(state.range(0));
  Scene scene(regions);
  const Point at = Scene::last_region_point(regions);
  double ours = 0, empty = 0;  // summed over the iterations
  for (auto _ : state) {
    scene.refresh();
    empty += trip_ns(&empty_hook, at, 500);
    scene.refresh();
    int swallowed = 0;
    ours += trip_ns(&desktop::pointer_hook_proc, at, 500, &swallowed);
    // Every press and release of ours is taken from the window below, or the trip measured the wrong road.
    if (swallowed != 1000) {
      state.SkipWithError("the presses were not captured");
      break;
    }
  }
  const double n = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["trip_us"] = ours / n / 1000.0;
  state.counters["empty_trip_us"] = empty / n / 1000.0;
  state.counters["ratio_vs_empty"] = empty > 0 ? ours / empty : 0;
}
BENCHMARK(BM_HookTripVsEmpty)->Arg(1)->Arg(50)->Arg(500)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_PumpEvent(benchmark::State& state) {
  Scene scene(50);
  desktop::PumpState pump;
  std::vector<double> ns;
  std::int32_t x = 300;
  for (auto _ : state) {
    const desktop::PointerEvent ev{x, 500, desktop::kPointerMove, false};
    x = x == 300 ? 301 : 300;
    const auto t0 = Clock::now();
    desktop::process_pointer_event(pump, ev);
    const auto t1 = Clock::now();
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    state.PauseTiming();
    host::host_task_queues().lock()->clear();
    while (peek_message()) {
    }
    state.ResumeTiming();
  }
  state.counters["p99_us"] = p99_us(ns);
  state.counters["p99_vs_1ms"] = p99_us(ns) / 1000.0;
}
BENCHMARK(BM_PumpEvent);

void BM_CursorProbeNearRegion(benchmark::State& state) {
  Scene scene(50);
  sim::script_uia_chain({0, 0, 1920, 1080}, sim::uia_bare_desktop_chain());
  // A point of the desktop beside the ponds' windows: the probe's slowest road (window tree, the shell's
  // process, UI Automation).
  (void)show_window(Hwnd{static_cast<std::uintptr_t>(scene.ponds[2].handle)}, kSwHide);
  std::vector<double> ns;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto probe = desktop::probe_cursor_target(1500, 900, std::nullopt);
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(probe);
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  double mean = 0;
  for (double v : ns) mean += v;
  mean /= std::max<std::size_t>(ns.size(), 1);
  state.counters["probe_us"] = mean / 1000.0;
  // One probe per 12 ms turn while the cursor rests near a region.
  state.counters["core_share_pct"] = mean / (desktop::kHoverProbeIntervalMs * 1e6) * 100.0;
}
BENCHMARK(BM_CursorProbeNearRegion);

// The pump at rest on the virtual clock: 10 s with the mouse still.
void BM_PumpIdleWakeups(benchmark::State& state) {
  std::uint64_t extra = 0;
  for (auto _ : state) {
    base::clock::install_virtual(1'700'000'000'000);
    Scene scene(1);
    desktop::PumpState pump;
    std::atomic<bool> stop{false};
    auto t = base::spawn("bench-pump", [&] {
      while (!stop.load()) (void)desktop::pump_raw_turn(pump);
    }).value();
    base::clock::run_until_idle();
    const std::uint64_t before = desktop::pump_wakeups();
    base::clock::advance(10'000);
    const std::uint64_t woke = desktop::pump_wakeups() - before;
    const std::uint64_t timers = 10'000 / desktop::kStuckCheckMs;
    extra = woke > timers ? woke - timers : 0;
    state.counters["wakeups"] = static_cast<double>(woke);
    state.counters["timer_wakeups"] = static_cast<double>(timers);
    stop = true;
    desktop::pointer_event_sink(1, 1, desktop::kPointerMove);
    base::clock::advance(100);
    (void)t.join();
  }
  state.counters["extra_wakeups"] = static_cast<double>(extra);
}
BENCHMARK(BM_PumpIdleWakeups)->Iterations(1)->Unit(benchmark::kMillisecond);


}  // namespace

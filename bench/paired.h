// Timing a piece of work beside its floor in the same run: every iteration times both, alternating which
// goes first so neither always runs on a warmer cache. The iteration's time is the work's (manual time);
// the counters "floor_us" and "ratio" (work over floor, summed over the run) come from the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

namespace bench {

template <class Work, class Floor>
void time_against_floor(benchmark::State& state, Work&& work, Floor&& floor) {
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](auto&& fn) {
    const auto t0 = Clock::now();
    fn();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  double work_s = 0, floor_s = 0;
  bool work_first = false;
  for (auto _ : state) {
    double w = 0, f = 0;
    if ((work_first = !work_first)) {
      w = seconds(work);
      f = seconds(floor);
    } else {
      f = seconds(floor);
      w = seconds(work);
    }
    work_s += w;
    floor_s += f;
    state.SetIterationTime(w);
  }
  if (floor_s > 0 && state.iterations() > 0) {
    state.counters["floor_us"] = floor_s * 1e6 / static_cast<double>(state.iterations());
    state.counters["ratio"] = work_s / floor_s;
  }
}

}  // namespace bench

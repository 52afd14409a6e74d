// Timing a piece of work beside its floor in the same run: every iteration times both, alternating which
// goes first so neither always runs on a warmer cache. The iteration's time is the work's (manual time);
// the counters come from the same run: "floor_us" (mean), "ratio" (work over floor, summed over the run)
// and "ratio_p50" (the work's median time over the floor's). A rare long stall that falls on one side (a
// disk flush held up by other writers) moves "ratio" but hardly "ratio_p50".
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace bench {

namespace detail {

inline double median(std::vector<double>& v) {
  if (v.empty()) return 0;
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

}  // namespace detail

template <class Work, class Floor>
void time_against_floor(benchmark::State& state, Work&& work, Floor&& floor) {
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](auto&& fn) {
    const auto t0 = Clock::now();
    fn();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  double work_s = 0, floor_s = 0;
  std::vector<double> works, floors;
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
    works.push_back(w);
    floors.push_back(f);
    state.SetIterationTime(w);
  }
  if (floor_s > 0 && state.iterations() > 0) {
    state.counters["floor_us"] = floor_s * 1e6 / static_cast<double>(state.iterations());
    state.counters["ratio"] = work_s / floor_s;
    if (const double floor_p50 = detail::median(floors); floor_p50 > 0)
      state.counters["ratio_p50"] = detail::median(works) / floor_p50;
  }
}

// The same at two sizes of one input: every iteration times the work and its floor at the measured size and
// at a smaller one, in turns. Beside "floor_us", "ratio" and "ratio_p50" (at the measured size) come
// "small_ratio_p50" (the ratio at the smaller size), "growth" (the work's median time at the measured size over
// its median at the smaller one) and "floor_growth" (the same for the floor), so a cost that grows faster than
// its input shows as growth above floor_growth.
template <class Work, class Floor, class SmallWork, class SmallFloor>
void time_against_floor_at_two_sizes(benchmark::State& state, Work&& work, Floor&& floor, SmallWork&& small_work,
                                     SmallFloor&& small_floor) {
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](auto&& fn) {
    const auto t0 = Clock::now();
    fn();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  double work_s = 0, floor_s = 0;
  std::vector<double> works, floors, small_works, small_floors;
  bool work_first = false;
  for (auto _ : state) {
    double w = 0, f = 0, sw = 0, sf = 0;
    if ((work_first = !work_first)) {
      w = seconds(work);
      f = seconds(floor);
      sw = seconds(small_work);
      sf = seconds(small_floor);
    } else {
      sf = seconds(small_floor);
      sw = seconds(small_work);
      f = seconds(floor);
      w = seconds(work);
    }
    work_s += w;
    floor_s += f;
    works.push_back(w);
    floors.push_back(f);
    small_works.push_back(sw);
    small_floors.push_back(sf);
    state.SetIterationTime(w);
  }
  if (floor_s <= 0 || state.iterations() == 0) return;
  state.counters["floor_us"] = floor_s * 1e6 / static_cast<double>(state.iterations());
  state.counters["ratio"] = work_s / floor_s;
  const double w50 = detail::median(works), f50 = detail::median(floors);
  const double sw50 = detail::median(small_works), sf50 = detail::median(small_floors);
  if (f50 > 0) state.counters["ratio_p50"] = w50 / f50;
  if (sf50 > 0) state.counters["small_ratio_p50"] = sw50 / sf50;
  if (sw50 > 0) state.counters["growth"] = w50 / sw50;
  if (sf50 > 0) state.counters["floor_growth"] = f50 / sf50;
}

}  // namespace bench

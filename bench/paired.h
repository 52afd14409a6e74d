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

template <class Fn>
double seconds(Fn&& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// "floor_us", "ratio" and "ratio_p50" from the times of a run.
inline void report(benchmark::State& state, std::vector<double>& works, std::vector<double>& floors) {
  double work_s = 0, floor_s = 0;
  for (double w : works) work_s += w;
  for (double f : floors) floor_s += f;
  if (floor_s <= 0 || works.empty()) return;
  state.counters["floor_us"] = floor_s * 1e6 / static_cast<double>(floors.size());
  state.counters["ratio"] = work_s / floor_s;
  if (const double floor_p50 = median(floors); floor_p50 > 0) state.counters["ratio_p50"] = median(works) / floor_p50;
}

}  // namespace detail

template <class Work, class Floor>
void time_against_floor(benchmark::State& state, Work&& work, Floor&& floor) {
  std::vector<double> works, floors;
  bool work_first = false;
  for (auto _ : state) {
    double w = 0, f = 0;
    if ((work_first = !work_first)) {
      w = detail::seconds(work);
      f = detail::seconds(floor);
    } else {
      f = detail::seconds(floor);
      w = detail::seconds(work);
    }
    works.push_back(w);
    floors.push_back(f);
    state.SetIterationTime(w);
  }
  detail::report(state, works, floors);
}

// The same at two sizes of one input: every iteration times the work and its floor at the measured size and
// at a smaller one, in turns. Beside "floor_us", "ratio" and "ratio_p50" (at the measured size) come
// "small_ratio_p50" (the ratio at the smaller size), "growth" (the work's median time at the measured size over
// its median at the smaller one) and "floor_growth" (the same for the floor), so a cost that grows faster than
// its input shows as growth above floor_growth.
template <class Work, class Floor, class SmallWork, class SmallFloor>
void time_against_floor_at_two_sizes(benchmark::State& state, Work&& work, Floor&& floor, SmallWork&& small_work,
                                     SmallFloor&& small_floor) {
  std::vector<double> works, floors, small_works, small_floors;
  bool work_first = false;
  for (auto _ : state) {
    double w = 0, f = 0, sw = 0, sf = 0;
    if ((work_first = !work_first)) {
      w = detail::seconds(work);
      f = detail::seconds(floor);
      sw = detail::seconds(small_work);
      sf = detail::seconds(small_floor);
    } else {
      sf = detail::seconds(small_floor);
      sw = detail::seconds(small_work);
      f = detail::seconds(floor);
      w = detail::seconds(work);
    }
    works.push_back(w);
    floors.push_back(f);
    small_works.push_back(sw);
    small_floors.push_back(sf);
    state.SetIterationTime(w);
  }
  if (works.empty()) return;
  const double w50 = detail::median(works), f50 = detail::median(floors);
  const double sw50 = detail::median(small_works), sf50 = detail::median(small_floors);
  detail::report(state, works, floors);
  if (sf50 > 0) state.counters["small_ratio_p50"] = sw50 / sf50;
  if (sw50 > 0) state.counters["growth"] = w50 / sw50;
  if (sf50 > 0) state.counters["floor_growth"] = f50 / sf50;
}

}  // namespace bench

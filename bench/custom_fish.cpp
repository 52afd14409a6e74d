// The pages' custom-fish read (`yib_custom_fish` "get" from the panel) with 10, 100 and 1,000 fish in the
// catalog and the pond, on two simulated displays, beside its floor from the same run: writing the answer's
// JSON once, which every answer costs on its way to the page. Counters: "ratio_p50" (the read's median time
// over the floor's), "growth" (the read's median time over its median at a tenth of the fish; at 10 fish, one
// fish) and "get_us" (the read's median time).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <vector>
#include <memory>
#include <string>

#include "base/json.h"
#include "core/attach_log.h"
#include "platform/sim/control.h"
#include "stores/custom_fish.h"
#include "stores/settings_store.h"
#include "paired.h"

namespace {

// A data folder whose catalog and pond hold `count` fish, saved through the panel's own requests.
struct FishRig {
  std::filesystem::path dir;
  json::Value answer;  // the last answer, for the floor
  explicit FishRig(int count) {
    static int run = 0;
    dir = std::filesystem::temp_directory_path() /
          ("yib-bench-fish-" + std::to_string(::getpid()) + "-" + std::to_string(run++)) / ".quillmere";
    std::filesystem::remove_all(dir.parent_path());
    std::filesystem::create_directories(dir);
    stores::reset_custom_fish_for_testing();
    auto first = stores::custom_fish_request(dir, json::Value(json::Object{}), std::nullopt);
    if (!first) return;
    json::Array list;
    for (int i = 0; i < count; ++i) {
      list.push_back(json::Object{{"id", json::Value("fish-" + std::to_string(i))},
                                  {"name", json::Value("Koi " + std::to_string(i))}});
    }
    json::Object catalog{{"op", json::Value("catalog")},
                         {"catalogRevision", *first->find("catalogRevision")},
                         {"list", json::Value(std::move(list))}};
    if (auto saved = stores::custom_fish_request(dir, json::Value(std::move(catalog)), std::nullopt)) {
      answer = std::move(*saved);
    }
  }
  ~FishRig() { std::filesystem::remove_all(dir.parent_path()); }
  bool ready(int count) const {
    const json::Value* fish = answer.find("fish");
    return fish && fish->as_array() && fish->as_array()->size() == static_cast<std::size_t>(count);
  }
  // The state holds one data folder at a time: a read of the other folder loads its documents first.
  bool get() {
    auto got = stores::custom_fish_request(dir, json::Value(json::Object{{"op", json::Value("get")}}), std::nullopt);
    benchmark::DoNotOptimize(got);
    return got.has_value();
  }
  void floor() const { benchmark::DoNotOptimize(json::write_compact(answer)); }
};

void BM_CustomFishGetVsFloor(benchmark::State& state) {
  platform::sim::reset();
  platform::sim::set_monitors({{.rect = {0, 0, 1920, 1080}, .primary = true}, {.rect = {1920, 0, 3840, 1080}}});
  app::set_echo_sink_for_testing([](std::string_view) {});
  stores::reset_settings_store_for_testing();
  stores::CustomFishHostServices services;
  services.instances = [] { return base::Result<std::vector<stores::PondInstance>>(); };
  services.post_page_script = [](stores::PondKey, std::string) { return base::Result<void>(); };
  stores::set_custom_fish_host_services(std::move(services));

  const int count = static_cast<int>(state.range(0));
  FishRig small(count / 10);
  FishRig rig(count);
  if (!rig.ready(count) || !small.ready(count / 10)) {
    state.SkipWithError("the catalog could not be saved");
    return;
  }
  // The state holds one data folder at a time: before the timed read of a folder, an untimed one loads its
  // documents (the first read after a change of folder).
  const auto timed = [](auto&& fn) { return bench::detail::seconds(fn); };
  bool ok = true;
  std::vector<double> gets, floors, small_gets;
  for (auto _ : state) {
    ok = small.get() && ok;
    small_gets.push_back(timed([&] { ok = small.get() && ok; }));
    ok = rig.get() && ok;
    const double g = timed([&] { ok = rig.get() && ok; });
    floors.push_back(timed([&] { rig.floor(); }));
    gets.push_back(g);
    state.SetIterationTime(g);
  }
  if (!ok) state.SkipWithError("a read failed");
  const double g50 = bench::detail::median(gets), f50 = bench::detail::median(floors);
  const double s50 = bench::detail::median(small_gets);
  state.counters["get_us"] = g50 * 1e6;
  if (f50 > 0) state.counters["ratio_p50"] = g50 / f50;
  if (s50 > 0) state.counters["growth"] = g50 / s50;
  stores::set_custom_fish_host_services({});
  stores::reset_custom_fish_for_testing();
}
BENCHMARK(BM_CustomFishGetVsFloor)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

// The store mirror's read (`store_read`: the pages' local storage as "store.json" keeps it, with the settings
// projected in) at 4 KB and 4 MiB, beside its floor from the same run: reading the same file's bytes and
// parsing them once into a RapidJSON DOM. Counters as bench/paired.h gives them: "ratio", "ratio_p50",
// "small_ratio_p50" (at 4 KB), "growth" and "floor_growth" (from 4 KB to the argument's size).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "core/attach_log.h"
#include "floors/rapidjson_dom.h"
#include "stores/settings_store.h"
#include "stores/store_mirror.h"
#include "paired.h"
#include "settings_sizes.h"

namespace {

struct MirrorRig {
  std::filesystem::path dir;
  explicit MirrorRig(std::size_t size) {
    static int run = 0;
    dir = std::filesystem::temp_directory_path() /
          ("yib-bench-mirror-" + std::to_string(::getpid()) + "-" + std::to_string(run++)) / ".quillmere";
    std::filesystem::remove_all(dir.parent_path());
    std::filesystem::create_directories(dir);
    (void)stores::write_settings_document(dir, stores::kSettingsFileName, bench::typical_settings_document(), nullptr);
    (void)base::fs::write_file(dir / "store.json", bench::store_mirror_of_size(size));
  }
  ~MirrorRig() { std::filesystem::remove_all(dir.parent_path()); }
  bool read() {
    auto text = stores::read_store_mirror(dir);
    benchmark::DoNotOptimize(text);
    return text && *text;
  }
  bool floor() {
    auto bytes = base::fs::read_file(dir / "store.json");
    return bytes && bench::floors::rapidjson_parse_unchecked(*bytes);
  }
};

void BM_StoreMirrorReadVsFloor(benchmark::State& state) {
  app::set_echo_sink_for_testing([](std::string_view) {});
  stores::reset_settings_store_for_testing();
  MirrorRig rig(static_cast<std::size_t>(state.range(0)));
  MirrorRig small(4 << 10);
  bool ok = true;
  bench::time_against_floor_at_two_sizes(
      state, [&] { ok = rig.read() && ok; }, [&] { ok = rig.floor() && ok; }, [&] { ok = small.read() && ok; },
      [&] { ok = small.floor() && ok; });
  if (!ok) state.SkipWithError("a read failed");
}
BENCHMARK(BM_StoreMirrorReadVsFloor)->Arg(4 << 10)->Arg(4 << 20)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

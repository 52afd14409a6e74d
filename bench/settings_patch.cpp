// One settings patch end to end (load and validate the document, check the request, keep the old file as
// the backup, write the document durably, build the answer) beside the floor: writing the same document
// bytes once with a flushed temporary, a rename and a flushed folder. The backup is a second name of the old
// file, not a second flushed file, so the ratio shows what the settings code adds to one durable write.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "stores/settings_patch.h"
#include "stores/settings_store.h"
#include "paired.h"

namespace {

// A document with a realistic number of settings (about 80 keys, a camera view and placements).
json::Value typical_document() {
  json::Object values;
  for (const char* k : {"clockShow", "clockSeconds", "dayCycle", "sunlight", "enableFeeding", "shyFish"})
    values[k] = json::Value(true);
  for (const char* k : {"fishCount", "fishSize", "clockFont", "clockScale", "weather", "season", "fpsCap", "lang"})
    values[k] = json::Value::integer(12);
  for (const char* p : {"sunMorning", "sunNoon", "sunEvening"})
    for (const char* s : {"Glow", "Range", "Strength", "Softness", "EveningRed", "MorningWarmth"})
      values[std::string(p) + s] = json::Value(json::Number{"0.75"});
  values["penglaiView"] = *json::parse(
      R"({"version":1,"position":[0,1,2],"target":[0,0,0],"zoom":1.5,"povIndex":3,"yaw":0.5,"pitch":-0.3,"fov":60})");
  values["fishingPosition"] = *json::parse(R"({"x":0.5,"y":0.25,"facing":-1,"anchor":"bottom-right"})");
  values["fishingShortcut"] = json::Value("Ctrl+Shift+F");
  values["turtleCount"] = json::Value::integer(5);
  for (int i = 0; i < 40; ++i) values["pageOwned" + std::to_string(i)] = json::Value("some page value");
  json::Object doc{{"schema", json::Value::integer(2)},
                   {"revision", json::Value::integer(1)},
                   {"values", std::move(values)},
                   {"fields", json::Object{}},
                   {"resetRevision", json::Value::integer(0)},
                   {"migrationSource", json::Value("disk")}};
  return json::Value(std::move(doc));
}

// A fresh folder for every run: the settings store remembers the highest revision it saw per folder, and
// would recover a restarted document above it.
std::filesystem::path bench_dir(const char* name) {
  static int run = 0;
  auto dir = std::filesystem::temp_directory_path() /
             (std::string("yib-bench-") + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(run++)) /
             ".quillmere";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

void BM_SettingsPatchEndToEnd(benchmark::State& state) {
  const auto dir = bench_dir("patch");
  (void)stores::write_settings_document(dir, stores::kSettingsFileName, typical_document(), nullptr);
  std::uint64_t revision = 1;
  for (auto _ : state) {
    json::Object request{{"baseRevision", json::Value::unsigned_integer(revision)},
                         {"patch", json::Object{{"fishSpeed", json::Value::unsigned_integer(revision % 100)}}}};
    auto answer = stores::apply_settings_patch(dir, json::Value(std::move(request)));
    if (!answer) {
      state.SkipWithError(answer.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(answer);
    ++revision;
  }
  std::filesystem::remove_all(dir.parent_path());
}
BENCHMARK(BM_SettingsPatchEndToEnd)->Unit(benchmark::kMicrosecond);

void BM_WriteSameBytesFlushRename(benchmark::State& state) {
  const auto dir = bench_dir("floor");
  const std::string bytes = json::write_compact(typical_document());
  const auto path = dir / "settings.v2.json";
  for (auto _ : state) {
    auto written = base::fs::write_document(path, bytes);
    if (!written) {
      state.SkipWithError(written.error().text().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  std::filesystem::remove_all(dir.parent_path());
}
BENCHMARK(BM_WriteSameBytesFlushRename)->Unit(benchmark::kMicrosecond);

// The floor of a durable write, in plain system calls: the bytes into a temporary, fsync, rename over the
// document, fsync of the folder.
bool durable_write(const std::filesystem::path& dir, const std::string& bytes) {
  const std::filesystem::path tmp = dir / "floor.tmp";
  const std::filesystem::path target = dir / "floor.json";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t put = 0;
  while (put < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + put, bytes.size() - put);
    if (n <= 0) break;
    put += static_cast<std::size_t>(n);
  }
  const bool ok = put == bytes.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || std::rename(tmp.c_str(), target.c_str()) != 0) return false;
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  const bool synced = ::fsync(dfd) == 0;
  ::close(dfd);
  return synced;
}

// A patch end to end timed beside the durable write of its answer's document bytes in every iteration;
// "ratio" is the patch's time over the floor's, both from this run.
void BM_SettingsPatchVsFloor(benchmark::State& state) {
  const auto dir = bench_dir("patch-vs-floor");
  (void)stores::write_settings_document(dir, stores::kSettingsFileName, typical_document(), nullptr);
  std::uint64_t revision = 1;
  const auto patch = [&] {
    json::Object request{{"baseRevision", json::Value::unsigned_integer(revision)},
                         {"patch", json::Object{{"fishSpeed", json::Value::unsigned_integer(revision % 100)}}}};
    auto answer = stores::apply_settings_patch(dir, json::Value(std::move(request)));
    ++revision;
    return answer;
  };
  // The floor writes what a patch writes: the document as the first (untimed) patch left it, a byte or two
  // shorter than the later ones at most.
  if (!patch()) {
    state.SkipWithError("first patch failed");
    std::filesystem::remove_all(dir.parent_path());
    return;
  }
  const std::string bytes = base::fs::read_file(dir / std::string(stores::kSettingsFileName)).value_or("");
  bool ok = !bytes.empty();
  bench::time_against_floor(
      state,
      [&] {
        auto answer = patch();
        ok = ok && answer.has_value();
        benchmark::DoNotOptimize(answer);
      },
      [&] { ok = durable_write(dir, bytes) && ok; });
  if (!ok) state.SkipWithError("patch or floor failed");
  std::filesystem::remove_all(dir.parent_path());
}
BENCHMARK(BM_SettingsPatchVsFloor)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

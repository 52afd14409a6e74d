// One settings patch end to end (load and validate the document, check the request, keep the old file as
// the backup, write the document durably, build the answer) beside the floor: writing the same document
// bytes once with a flushed temporary, a rename and a flushed folder. The backup is the old file renamed,
// not a second flushed file, so the ratio shows what the settings code adds to one durable write.
// Each runs at the size of a usual document (2 KB) and at the 1 MiB cap (the argument, in bytes).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "floors/rapidjson_dom.h"
#include "stores/settings_migration.h"
#include "stores/settings_patch.h"
#include "stores/settings_store.h"
#include "paired.h"
#include "settings_sizes.h"

namespace {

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
  (void)stores::write_settings_document(dir, stores::kSettingsFileName,
                                        bench::settings_document_of_size(static_cast<std::size_t>(state.range(0))),
                                        nullptr);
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
BENCHMARK(BM_SettingsPatchEndToEnd)->Arg(bench::kSmallSettings)->Arg(bench::kLargeSettings)->Unit(benchmark::kMicrosecond);

void BM_WriteSameBytesFlushRename(benchmark::State& state) {
  const auto dir = bench_dir("floor");
  const std::string bytes =
      json::write_compact(bench::settings_document_of_size(static_cast<std::size_t>(state.range(0))));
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
BENCHMARK(BM_WriteSameBytesFlushRename)->Arg(bench::kSmallSettings)->Arg(bench::kLargeSettings)->Unit(benchmark::kMicrosecond);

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

// A folder with a document of the given size, patched again and again (one value changed each time), and
// the bytes of the document as a patch writes it, for the floor.
struct PatchRig {
  std::filesystem::path dir;
  std::uint64_t revision = 1;
  std::string bytes;
  explicit PatchRig(std::size_t size) : dir(bench_dir("patch-vs-floor")) {
    (void)stores::write_settings_document(dir, stores::kSettingsFileName, bench::settings_document_of_size(size),
                                          nullptr);
    // The floor writes what a patch writes: the document as the first (untimed) patch left it, a byte or
    // two shorter than the later ones at most.
    if (patch()) bytes = base::fs::read_file(dir / std::string(stores::kSettingsFileName)).value_or("");
  }
  ~PatchRig() { std::filesystem::remove_all(dir.parent_path()); }
  // As the pages' patch runs it: answered written.
  bool patch() {
    json::Object request{{"baseRevision", json::Value::unsigned_integer(revision)},
                         {"patch", json::Object{{"fishSpeed", json::Value::unsigned_integer(revision % 100)}}}};
    auto answer = stores::apply_settings_patch_written(dir, json::Value(std::move(request)));
    ++revision;
    benchmark::DoNotOptimize(answer);
    return answer.has_value();
  }
  bool floor() { return durable_write(dir, bytes); }
};

// A patch end to end timed beside the durable write of its answer's document bytes in every iteration, at
// the argument's size and at the usual 2 KB; "ratio" is the patch's time over the floor's, both from this
// run, and "growth" the patch's time at the size over its time at 2 KB.
void BM_SettingsPatchVsFloor(benchmark::State& state) {
  PatchRig rig(static_cast<std::size_t>(state.range(0)));
  PatchRig small(bench::kSmallSettings);
  bool ok = !rig.bytes.empty() && !small.bytes.empty();
  bench::time_against_floor_at_two_sizes(
      state, [&] { ok = rig.patch() && ok; }, [&] { ok = rig.floor() && ok; }, [&] { ok = small.patch() && ok; },
      [&] { ok = small.floor() && ok; });
  if (!ok) state.SkipWithError("patch or floor failed");
}
BENCHMARK(BM_SettingsPatchVsFloor)
    ->Arg(bench::kSmallSettings)
    ->Arg(bench::kLargeSettings)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The floor of a read: the document's bytes read once and parsed once into a RapidJSON DOM.
bool read_and_parse(const std::filesystem::path& path) {
  auto bytes = base::fs::read_file(path);
  return bytes && bench::floors::rapidjson_parse_unchecked(*bytes);
}

// A folder holding a document of the given size, read as the pages' settings read does.
struct GetRig {
  std::filesystem::path dir;
  explicit GetRig(std::size_t size) : dir(bench_dir("get-vs-floor")) {
    (void)stores::write_settings_document(dir, stores::kSettingsFileName, bench::settings_document_of_size(size),
                                          nullptr);
  }
  ~GetRig() { std::filesystem::remove_all(dir.parent_path()); }
  // As the pages' read runs it: answered written.
  bool get() {
    auto answer = stores::init_settings_written(dir, std::nullopt, "panel");
    benchmark::DoNotOptimize(answer);
    return answer.has_value();
  }
  bool floor() { return read_and_parse(dir / std::string(stores::kSettingsFileName)); }
};

// The settings read (load, validate, the answer with its turtle repairs) beside reading and parsing the same
// bytes, at the argument's size and at 2 KB.
void BM_SettingsGetVsFloor(benchmark::State& state) {
  GetRig rig(static_cast<std::size_t>(state.range(0)));
  GetRig small(bench::kSmallSettings);
  bool ok = true;
  bench::time_against_floor_at_two_sizes(
      state, [&] { ok = rig.get() && ok; }, [&] { ok = rig.floor() && ok; }, [&] { ok = small.get() && ok; },
      [&] { ok = small.floor() && ok; });
  if (!ok) state.SkipWithError("read or floor failed");
}
BENCHMARK(BM_SettingsGetVsFloor)
    ->Arg(bench::kSmallSettings)
    ->Arg(bench::kLargeSettings)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

// The restore of collected files at start, at 10, 100 and 1,000 records: the whole organizer_restore_all
// (lock, read, every move, the records rewrites) against its floor in the same run, the bare moves of the
// same files plus one write of the records file. Counters: "ratio" (restore over floor, wall time),
// "cpu_us" (the restore's process CPU time per pass) and, from the second size on, "cpu_growth" (CPU per
// pass over the CPU of the previous size; linear means about 10 for ten times the records) and "growth"
// (the same for wall time).
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "organizer/restore.h"
#include "platform/env.h"

namespace {

namespace fs = std::filesystem;

struct Scratch {
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "yib-bench-restore-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    fs::create_directories(root / "profile" / "Desktop");
    fs::create_directories(root / "public" / "Desktop");
    platform::env::set("USERPROFILE", (root / "profile").string());
    platform::env::set("PUBLIC", (root / "public").string());
    platform::env::set("YIB_LANG", "en");
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path data() const { return root / "profile" / ".quillmere"; }
  fs::path desktop() const { return root / "profile" / "Desktop"; }
  fs::path box() const { return data() / "box"; }
  fs::path root;
};

const Scratch& scratch() {
  static const Scratch s;
  return s;
}

double now_s(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string name_of(int i) { return "file-" + std::to_string(i) + ".txt"; }

// N collected files in the box, their origins free on the desktop; answers the records text.
std::string collect(int n) {
  const Scratch& s = scratch();
  fs::remove_all(s.desktop());
  fs::create_directories(s.desktop());
  fs::create_directories(s.box());
  json::Writer w;
  w.begin_array();
  for (int i = 0; i < n; ++i) {
    if (!base::fs::write_file(s.box() / name_of(i), "x")) std::abort();
    w.begin_object();
    w.key("origin").string((s.desktop() / name_of(i)).string());
    w.key("stored").string((s.box() / name_of(i)).string());
    w.key("item").begin_object().key("name").string(name_of(i)).end_object();
    w.key("previous").null();
    w.end_object();
  }
  w.end_array();
  return w.take();
}

struct Sizes {
  std::map<int, double> cpu_per_pass, wall_per_pass;
};
Sizes& sizes() {
  static Sizes s;
  return s;
}

void BM_RestoreAtStart(benchmark::State& state) {
  const Scratch& s = scratch();
  const int n = static_cast<int>(state.range(0));
  const fs::path records = s.data() / "organizer-files.json";
  double work_s = 0, floor_s = 0, cpu_s = 0;
  for (auto _ : state) {
    // The restore.
    const std::string text = collect(n);
    if (!base::fs::write_file(records, text)) std::abort();
    const double w0 = now_s(CLOCK_MONOTONIC), c0 = now_s(CLOCK_PROCESS_CPUTIME_ID);
    auto report = organizer::organizer_restore_all();
    const double c1 = now_s(CLOCK_PROCESS_CPUTIME_ID), w1 = now_s(CLOCK_MONOTONIC);
    if (!report || report->restored != n) {
      state.SkipWithError("the restore did not bring every file back");
      break;
    }
    // The floor: the same moves, bare, and one durable write of a records file of that size.
    (void)collect(n);
    const double f0 = now_s(CLOCK_MONOTONIC);
    for (int i = 0; i < n; ++i) {
      if (std::rename((s.box() / name_of(i)).c_str(), (s.desktop() / name_of(i)).c_str()) != 0) std::abort();
    }
    if (!base::fs::write_document(s.data() / "floor.json", text)) std::abort();
    const double f1 = now_s(CLOCK_MONOTONIC);
    work_s += w1 - w0;
    cpu_s += c1 - c0;
    floor_s += f1 - f0;
    state.SetIterationTime(w1 - w0);
  }
  const double passes = static_cast<double>(state.iterations());
  if (passes == 0 || floor_s <= 0) return;
  state.counters["floor_us"] = floor_s * 1e6 / passes;
  state.counters["ratio"] = work_s / floor_s;
  state.counters["cpu_us"] = cpu_s * 1e6 / passes;
  Sizes& all = sizes();
  all.cpu_per_pass[n] = cpu_s / passes;
  all.wall_per_pass[n] = work_s / passes;
  if (auto prev = all.cpu_per_pass.find(n / 10); prev != all.cpu_per_pass.end() && prev->second > 0) {
    state.counters["cpu_growth"] = all.cpu_per_pass[n] / prev->second;
    state.counters["growth"] = all.wall_per_pass[n] / all.wall_per_pass[n / 10];
  }
}

BENCHMARK(BM_RestoreAtStart)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

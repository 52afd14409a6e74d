// Cost of a document write (temporary, fsync, backup, rename) against the bare write + fsync + rename it
// wraps, for a small settings-sized document and a larger save.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/fs.h"

namespace {

// A scratch folder, removed when the program ends.
struct ScratchDir {
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "yib-bench-fs-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

const std::filesystem::path& bench_dir() {
  static const ScratchDir dir;
  return dir.path;
}

void BM_BareWriteFsyncRename(benchmark::State& state) {
  const std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
  const auto doc = bench_dir() / "bare.json";
  const auto tmp = bench_dir() / "bare.json.tmp";
  for (auto _ : state) {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) {
      state.SkipWithError("write failed");
      break;
    }
    ::close(fd);
    std::rename(tmp.c_str(), doc.c_str());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_WriteDocument(benchmark::State& state) {
  const std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
  const auto mode = static_cast<base::fs::BackupMode>(state.range(1));
  const auto doc = bench_dir() / ("doc" + std::to_string(state.range(1)) + ".json");
  for (auto _ : state) {
    if (!base::fs::write_document(doc, bytes, {.backup = mode})) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_BareWriteFsyncRename)->Arg(2 << 10)->Arg(1 << 20);
// Second argument: 0 no backup, 1 backup through a temporary, 2 backup by copy.
BENCHMARK(BM_WriteDocument)->ArgsProduct({{2 << 10, 1 << 20}, {0, 1, 2}});

}  // namespace

// Documents cut short, shared by the crash tests of every layer. Two ways of cutting: a write that fails at
// each step of its sequence (injected), and a writer process killed with SIGKILL at whatever point it has
// reached. After either, the document loads as the old or the new version, no acknowledged version is lost,
// and the next start leaves no temporary behind.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/json.h"

namespace cut_test {

namespace stdfs = std::filesystem;

// One document kind: `prepare()` makes the document exist where it must before its first write and answers
// its version then; `write(n)` makes version n the document (n counts up by one); `read()` answers the
// version on disk (0 for none) or nullopt when the document does not load. `folder` names the folder of
// the data folder the document lives in (empty: the data folder itself).
struct Document {
  const char* name;
  std::function<std::uint64_t(const stdfs::path& dir)> prepare;
  std::function<bool(const stdfs::path& dir, std::uint64_t n)> write;
  std::function<std::optional<std::uint64_t>(const stdfs::path& dir)> read;
  const char* folder = "";
  // Rounds of cut_every_write_step: fewer for a document whose every write is a whole request.
  int cut_rounds = 700;
  // The file whose ".bak" its reader turns to when the file is damaged (see damaged_then_cut).
  const char* backed_up_file = nullptr;
};

inline std::optional<std::uint64_t> member_u64(const json::Value* v) {
  if (!v || !v->as_number()) return std::nullopt;
  return v->as_number()->as_u64();
}

// A fresh data folder for one test. Memory-backed where there is one: a killed process loses nothing the
// kernel already has, so the flushes that only matter for power loss need not slow the thousands of cuts.
inline stdfs::path fresh_data_folder(std::string_view tag) {
  const stdfs::path base = stdfs::exists("/dev/shm") ? stdfs::path("/dev/shm") : stdfs::temp_directory_path();
  const stdfs::path dir = base / ("yib-cut-" + std::to_string(::getpid()) + "-" + std::string(tag)) / ".quillmere";
  stdfs::remove_all(dir.parent_path());
  stdfs::create_directories(dir);
  return dir;
}

// The temporaries in the document's folder.
inline std::vector<std::string> temporaries(const stdfs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(folder, ec)) {
    if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
  }
  return out;
}

inline constexpr base::fs::WriteStep kSteps[] = {
    base::fs::WriteStep::CreateTemp, base::fs::WriteStep::WriteTemp,  base::fs::WriteStep::FlushTemp,
    base::fs::WriteStep::CloseTemp,  base::fs::WriteStep::VerifyTemp, base::fs::WriteStep::Backup,
    base::fs::WriteStep::Rename,
};

// Every step of every file write a document's writer makes, `rounds` times over: for each step, the writer's
// first write to reach it is cut, then its second, and so on until a write of the document passes that step
// in every file it writes (a writer that keeps a backup file of its own, or that writes two files, is cut in
// each). A failed write leaves the previous version, and the next write goes on from it. Prints the count
// of cut writes.
inline void cut_every_write_step(const Document& doc, const stdfs::path& dir, int rounds) {
  std::uint64_t version = doc.prepare(dir);
  int cuts = 0;
  for (int round = 0; round < rounds; ++round) {
    for (const auto step : kSteps) {
      for (int skip = 0;; ++skip) {
        base::fs::inject_write_for_testing(base::fs::WriteInjection{.step = step, .skip = skip});
        const bool wrote = doc.write(dir, version + 1);
        const bool fired = !base::fs::write_injection_pending_for_testing();
        base::fs::inject_write_for_testing(std::nullopt);
        // A cut that the writer rides over (a backup it may skip) still lands the version.
        if (wrote) ++version;
        if (fired) ++cuts;
        ASSERT_EQ(doc.read(dir), version)
            << doc.name << " step " << base::fs::write_step_name(step) << " cut in file write " << skip + 1;
        if (!fired) break;  // every file write of this version passed the step
      }
    }
  }
  EXPECT_TRUE(temporaries(dir / doc.folder).empty()) << doc.name;
  EXPECT_GT(cuts, 0) << doc.name;
  std::printf("document cuts: %s injected=%d\n", doc.name, cuts);
}

// A writer process killed at random points of a stream of writes; each write is acknowledged through a pipe
// once it returned. The document then holds the last acknowledged version or the one in flight, and the
// start-up sweep of its folder removes what the kills left. Prints the counts.
inline void kill_writer_anywhere(const Document& doc, const stdfs::path& dir, unsigned seed, int kills) {
  std::mt19937 random(seed);
  std::uint64_t acknowledged = doc.prepare(dir);
  const stdfs::path folder = dir / doc.folder;
  int left_temporaries = 0;
  for (int kill = 0; kill < kills; ++kill) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::uint64_t from = acknowledged;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      for (std::uint64_t n = from + 1;; ++n) {
        if (!doc.write(dir, n)) ::_exit(3);
        if (::write(fds[1], &n, sizeof n) != static_cast<ssize_t>(sizeof n)) ::_exit(4);
      }
    }
    ::close(fds[1]);
    // Let it acknowledge a few writes, then cut it wherever it is.
    const int wait_for = 1 + static_cast<int>(random() % 4);
    std::uint64_t n = 0;
    for (int i = 0; i < wait_for && ::read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n); ++i) {
      acknowledged = n;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << doc.name << " writer ended by itself: " << status;
    while (::read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) acknowledged = n;
    ::close(fds[0]);

    const auto on_disk = doc.read(dir);
    ASSERT_TRUE(on_disk.has_value()) << doc.name << " does not load after kill " << kill;
    ASSERT_TRUE(*on_disk == acknowledged || *on_disk == acknowledged + 1)
        << doc.name << ": on disk " << *on_disk << ", acknowledged " << acknowledged;
    acknowledged = *on_disk;
    left_temporaries += static_cast<int>(temporaries(folder).size());
    // The next start clears what the killed writer left.
    base::fs::remove_stale_temporaries(folder);
    ASSERT_EQ(temporaries(folder), std::vector<std::string>()) << doc.name;
  }
  std::printf("document cuts: %s kills=%d temporaries-left-by-kills=%d\n", doc.name, kills, left_temporaries);
}

// The document's file damaged by hand (half its bytes left) while its backup holds the version before; the
// next write fails at its rename, then another is killed there. Each time the reader still finds the
// version in the backup, and the write after that goes on from it.
inline void damaged_then_cut(const Document& doc, const stdfs::path& dir) {
  ASSERT_NE(doc.backed_up_file, nullptr) << doc.name;
  const stdfs::path file = dir / doc.folder / doc.backed_up_file;
  std::uint64_t version = doc.prepare(dir);
  for (const bool kill : {false, true}) {
    SCOPED_TRACE(std::string(doc.name) + (kill ? " killed at the rename" : " failed at the rename"));
    ASSERT_TRUE(doc.write(dir, version + 1));
    ASSERT_TRUE(doc.write(dir, version + 2));
    const std::uint64_t good = version + 1;
    auto bytes = base::fs::read_file(file);
    ASSERT_TRUE(bytes.has_value());
    ASSERT_TRUE(base::fs::write_file(file, bytes->substr(0, bytes->size() / 2)));
    ASSERT_EQ(doc.read(dir), good) << "the reader turns to the backup";

    const base::fs::WriteInjection cut{.step = base::fs::WriteStep::Rename, .file_prefix = doc.backed_up_file,
                                       .kill = kill};
    if (kill) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        base::fs::inject_write_for_testing(cut);
        (void)doc.write(dir, version + 3);
        ::_exit(0);  // the write was not cut
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer was not killed at the rename";
    } else {
      base::fs::inject_write_for_testing(cut);
      EXPECT_FALSE(doc.write(dir, version + 3));
      base::fs::inject_write_for_testing(std::nullopt);
    }
    ASSERT_EQ(doc.read(dir), good) << "the last good version is lost";
    base::fs::remove_stale_temporaries(dir / doc.folder);
    ASSERT_TRUE(doc.write(dir, good + 1));
    ASSERT_EQ(doc.read(dir), good + 1);
    version = good + 1;
  }
}

}  // namespace cut_test

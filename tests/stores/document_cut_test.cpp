// Documents survive being cut short. Two ways of cutting: a write that fails at each step of its sequence
// (injected), and a writer process killed with SIGKILL at whatever point it has reached. After either, the
// document loads as the old or the new version, no acknowledged version is lost, and the next start leaves
// no temporary behind.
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
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "stores/settings_migration.h"
#include "stores/settings_patch.h"
#include "stores/settings_store.h"
#include "stores/signed_save.h"
#include "stores/store_mirror.h"

namespace {

namespace stdfs = std::filesystem;

// One document kind: `prepare()` makes the document exist where it must before its first write and answers
// its version then; `write(n)` makes version n the document (n counts up by one); `read()` answers the
// version on disk (0 for none) or nullopt when the document does not load.
struct Document {
  const char* name;
  std::function<std::uint64_t(const stdfs::path& dir)> prepare;
  std::function<bool(const stdfs::path& dir, std::uint64_t n)> write;
  std::function<std::optional<std::uint64_t>(const stdfs::path& dir)> read;
};

std::optional<std::uint64_t> member_u64(const json::Value* v) {
  if (!v || !v->as_number()) return std::nullopt;
  return v->as_number()->as_u64();
}

// Settings: version n is the document's revision after n patches.
Document settings_document() {
  return {"settings",
          [](const stdfs::path& dir) -> std::uint64_t {
            auto first = stores::init_settings(dir, std::nullopt, "panel");
            return first ? member_u64(first->find("revision")).value_or(0) : 0;
          },
          [](const stdfs::path& dir, std::uint64_t n) {
            const std::string request = "{\"baseRevision\":" + std::to_string(n - 1) +
                                        ",\"patch\":{\"saturation\":" + std::to_string(n % 10000) + "}}";
            auto answer = stores::apply_settings_patch(dir, *json::parse(request));
            return answer && member_u64(answer->find("revision")) == n;
          },
          [](const stdfs::path& dir) -> std::optional<std::uint64_t> {
            auto loaded = stores::load_settings(dir);
            if (!loaded) return std::nullopt;
            if (!*loaded) return 0;
            return member_u64((*loaded)->find("revision"));
          }};
}

// The local-storage mirror: version n is a key's value.
Document store_mirror_document() {
  return {"store mirror", [](const stdfs::path&) -> std::uint64_t { return 0; },
          [](const stdfs::path& dir, std::uint64_t n) {
            return stores::store_write_guarded(dir, "{\"v\":1,\"keys\":{\"yib.cut\":\"" + std::to_string(n) + "\"}}")
                .has_value();
          },
          [](const stdfs::path& dir) -> std::optional<std::uint64_t> {
            auto text = stores::read_store_text(dir);
            if (!text) return std::nullopt;
            if (!*text) return 0;
            auto v = json::parse(**text);
            const json::Value* keys = v ? v->find("keys") : nullptr;
            const json::Value* cut = keys ? keys->find("yib.cut") : nullptr;
            if (!cut || !cut->as_string()) return std::nullopt;
            return std::stoull(*cut->as_string());
          }};
}

// The signed save: version n is a signed member.
Document signed_save_document() {
  return {"signed save", [](const stdfs::path&) -> std::uint64_t { return 0; },
          [](const stdfs::path& dir, std::uint64_t n) {
            return stores::save_write_json(dir, "{\"data\":{\"n\":" + std::to_string(n) + "}}").has_value();
          },
          [](const stdfs::path& dir) -> std::optional<std::uint64_t> {
            auto text = stores::read_signed_save(dir);
            if (!text) return std::nullopt;
            if (!*text) return 0;
            auto v = json::parse(**text);
            const json::Value* data = v ? v->find("data") : nullptr;
            const json::Value* tampered = v ? v->find("tampered") : nullptr;
            if (!tampered || !tampered->as_array() || !tampered->as_array()->empty()) return std::nullopt;
            return member_u64(data ? data->find("n") : nullptr);
          }};
}

std::vector<Document> documents() { return {settings_document(), store_mirror_document(), signed_save_document()}; }

class DocumentCutTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // A memory-backed folder where there is one: a killed process loses nothing the kernel already has, so
    // the flushes that only matter for power loss need not slow the thousands of cuts down.
    const stdfs::path base = stdfs::exists("/dev/shm") ? stdfs::path("/dev/shm") : stdfs::temp_directory_path();
    dir_ = base / ("yib-cut-" + std::to_string(::getpid()) + "-" + std::to_string(GetParam())) / ".quillmere";
    stdfs::remove_all(dir_.parent_path());
    stdfs::create_directories(dir_);
    stores::reset_settings_store_for_testing();
    stores::reset_store_mirror_for_testing();
  }
  void TearDown() override {
    base::fs::fail_next_write_for_testing(std::nullopt);
    stdfs::remove_all(dir_.parent_path());
  }

  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir_)) {
      if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
    }
    return out;
  }

  const Document& doc() const {
    static const std::vector<Document> all = documents();
    return all[static_cast<std::size_t>(GetParam())];
  }

  stdfs::path dir_;
};

constexpr base::fs::WriteStep kSteps[] = {
    base::fs::WriteStep::CreateTemp, base::fs::WriteStep::WriteTemp, base::fs::WriteStep::FlushTemp,
    base::fs::WriteStep::CloseTemp,  base::fs::WriteStep::Backup,    base::fs::WriteStep::Rename,
};

// Every step of the write sequence, many times over: the failed write leaves the previous version, the next
// write goes on from it.
TEST_P(DocumentCutTest, AWriteCutAtAnyStepLeavesThePreviousVersion) {
  constexpr int kRounds = 700;
  std::uint64_t version = doc().prepare(dir_);
  int cuts = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (const auto step : kSteps) {
      base::fs::fail_next_write_for_testing(step);
      const bool wrote = doc().write(dir_, version + 1);
      base::fs::fail_next_write_for_testing(std::nullopt);
      if (wrote) {
        ++version;  // the document has no such step (no backup kept): the write went through whole
      } else {
        ++cuts;
      }
      ASSERT_EQ(doc().read(dir_), version) << doc().name << " step " << base::fs::write_step_name(step);
    }
    ASSERT_TRUE(doc().write(dir_, version + 1)) << doc().name;
    ++version;
  }
  EXPECT_TRUE(temporaries().empty());
  std::printf("document cuts: %s injected=%d\n", doc().name, cuts);
}

// A writer process killed at random points of a stream of writes; each write is acknowledged through a pipe
// once it returned. The document then holds the last acknowledged version or the one in flight.
TEST_P(DocumentCutTest, AWriterKilledAnywhereLosesNoAcknowledgedVersion) {
  constexpr int kKills = 50;
  std::mt19937 random(static_cast<unsigned>(GetParam()) * 7919u + 1u);
  std::uint64_t acknowledged = doc().prepare(dir_);
  int left_temporaries = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::uint64_t from = acknowledged;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      for (std::uint64_t n = from + 1;; ++n) {
        if (!doc().write(dir_, n)) ::_exit(3);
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
    ASSERT_TRUE(WIFSIGNALED(status)) << doc().name << " writer ended by itself: " << status;
    while (::read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) acknowledged = n;
    ::close(fds[0]);

    const auto on_disk = doc().read(dir_);
    ASSERT_TRUE(on_disk.has_value()) << doc().name << " does not load after kill " << kill;
    ASSERT_TRUE(*on_disk == acknowledged || *on_disk == acknowledged + 1)
        << doc().name << ": on disk " << *on_disk << ", acknowledged " << acknowledged;
    acknowledged = *on_disk;
    left_temporaries += static_cast<int>(temporaries().size());
    // The next start clears what the killed writer left.
    base::fs::remove_stale_temporaries(dir_);
    ASSERT_TRUE(temporaries().empty()) << doc().name;
  }
  std::printf("document cuts: %s kills=%d temporaries-left-by-kills=%d\n", doc().name, kKills, left_temporaries);
}

std::string document_test_name(const ::testing::TestParamInfo<int>& info) {
  constexpr const char* kNames[] = {"Settings", "StoreMirror", "SignedSave"};
  return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(Documents, DocumentCutTest, ::testing::Values(0, 1, 2), document_test_name);

}  // namespace

// The display transfer through the program on the simulated desktop: two monitors, the main pond owning the
// game state on the base display and a pond on the other; the settings panel moves the game state over, the
// lease and the save's writer follow, both pages take part, and the journal ends "active". Then the program
// is killed (SIGKILL of the console's process group) at each phase of a transfer, and the next start
// recovers: one pond owns the lease, no acknowledged save is lost, every pond is ready again.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "console_session.h"

namespace {

namespace fs = std::filesystem;
using console_session::LiveConsole;
using console_session::member;
using console_session::ok;
using console_session::text;

std::string compact(const json::Value& v) { return json::write_compact(v); }

const std::string kMonitors =
    R"({"op":"monitors","list":[{"x":0,"y":0,"w":1920,"h":1080,"interface":"MON-A"},)"
    R"({"x":1920,"y":0,"w":1920,"h":1080,"interface":"MON-B"}]})";

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("yib-transfer-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(data());
    fs::create_directories(dir_ / "run");
    std::ofstream(data() / "display-layout.v2.json")
        << R"({"schema":2,"revision":1,"layout":"independent","ownerDisplayId":"MON-A","baseDisplayId":"MON-A",)"
        << R"("enabledDisplayIds":["MON-A","MON-B"]})";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path data() const { return dir_ / "profile" / ".quillmere"; }

  std::unique_ptr<LiveConsole> start() {
    auto console = std::make_unique<LiveConsole>(console_session::environment(dir_), std::vector<std::string>{"--virtual-time"});
    EXPECT_TRUE(ok(console->ask(kMonitors)));
    EXPECT_TRUE(ok(console->ask(R"({"op":"start"})")));
    return console;
  }

  // The host pages by instance id.
  static std::map<std::string, json::Value> ponds(LiveConsole& console) {
    std::map<std::string, json::Value> out;
    const json::Value pages = console.ask(R"({"op":"pages"})");
    if (const json::Array* list = member(pages, "pages").as_array()) {
      for (const json::Value& p : *list) {
        if (text(member(p, "kind")) == "host") out[text(member(p, "instance"))] = p;
      }
    }
    return out;
  }
  static bool both_ready(LiveConsole& console, std::map<std::string, json::Value>& p) {
    p = ponds(console);
    return p.size() == 2 && member(p["legacy"], "ready") == json::Value(true) &&
           member(p["MON-B"], "ready") == json::Value(true);
  }
  static bool advance_until(LiveConsole& console, const std::function<bool()>& done, int limit_ms = 60'000) {
    for (int t = 0; t <= limit_ms; t += 500) {
      if (done()) return true;
      if (!ok(console.ask(R"({"op":"advance","ms":500})"))) return false;
    }
    return done();
  }
  static json::Value page_invoke(LiveConsole& console, const json::Value& page, std::string_view cmd,
                                 const json::Value& args) {
    return console.ask(R"({"op":"page_invoke","page":")" + text(member(page, "page")) + R"(","cmd":")" +
                       std::string(cmd) + R"(","args":)" + compact(args) + "}");
  }
  // The owner page's epoch, then a save of revision `rev` under it.
  static json::Value write_save(LiveConsole& console, const json::Value& page, std::uint64_t epoch, int rev) {
    const std::string save = R"({"v":1,"data":{"rev":)" + std::to_string(rev) + "}}";
    return page_invoke(console, page, "save_write",
                       json::Object{{"json", save}, {"writerEpoch", json::Value::unsigned_integer(epoch)}});
  }
  static std::uint64_t lease_epoch(LiveConsole& console, const json::Value& page) {
    const json::Value got = page_invoke(console, page, "yib_game_lease_acquire", json::Object{});
    const json::Number* n = member(member(got, "result"), "writerEpoch").as_number();
    return n && n->as_u64() ? *n->as_u64() : 0;
  }
  // The methods of the transfer calls a page received since the last look.
  static std::vector<std::string> transfer_calls(LiveConsole& console, const json::Value& page) {
    std::vector<std::string> out;
    const json::Value answer =
        console.ask(R"({"op":"page_scripts","page":")" + text(member(page, "page")) + R"("})");
    for (const json::Value& s : *member(answer, "scripts").as_array()) {
      if (text(member(s, "kind")) != "transfer_request") continue;
      const std::string t = text(member(s, "text"));
      const auto at = t.find(",m=\"") + 4;
      out.push_back(t.substr(at, t.find('"', at) - at));
    }
    return out;
  }
  // The journal record as the signed save holds it (null without a journal).
  json::Value journal_on_disk() const {
    std::ifstream f(data() / "display-transfer" / "save.json");
    std::stringstream ss;
    ss << f.rdbuf();
    auto doc = json::parse(ss.str());
    return doc ? member(member(*doc, "data"), "transfer") : json::Value();
  }
  json::Value transfer(LiveConsole& console, std::uint64_t base_revision = 1) {
    return console.ask(R"({"op":"invoke","label":"settings","cmd":"yib_display_transfer","args":{"targetDisplayId":"MON-B","baseRevision":)" +
                       std::to_string(base_revision) + "}}");
  }

  fs::path dir_;
};

TEST_F(TransferTest, GameStateMovesToTheDisplayPond) {
  auto console = start();
  std::map<std::string, json::Value> p;
  ASSERT_TRUE(advance_until(*console, [&] { return both_ready(*console, p); }));
  ASSERT_EQ(member(p["legacy"], "role"), json::Value::integer(2));
  const std::uint64_t first = lease_epoch(*console, p["legacy"]);
  ASSERT_GT(first, 0u);
  ASSERT_TRUE(ok(write_save(*console, p["legacy"], first, 1)));
  (void)transfer_calls(*console, p["legacy"]);
  (void)transfer_calls(*console, p["MON-B"]);

  const json::Value moved = transfer(*console);
  ASSERT_TRUE(ok(moved)) << compact(moved);
  const json::Value& result = member(moved, "result");
  EXPECT_EQ(member(result, "writerEpoch"), json::Value::unsigned_integer(first + 1)) << compact(result);
  EXPECT_EQ(text(member(member(result, "config"), "ownerDisplayId")), "MON-B");
  EXPECT_EQ(text(member(member(result, "config"), "baseDisplayId")), "MON-A");
  EXPECT_EQ(text(member(result, "transferId")).rfind("transfer:", 0), 0u);

  // Both pages took their part, in order.
  EXPECT_EQ(transfer_calls(*console, p["legacy"]), (std::vector<std::string>{"prepareSource", "retireSource"}));
  EXPECT_EQ(transfer_calls(*console, p["MON-B"]), (std::vector<std::string>{"prepareTarget", "commitTarget"}));
  const json::Value journal = journal_on_disk();
  EXPECT_EQ(text(member(journal, "phase")), "active") << compact(journal);
  EXPECT_EQ(member(journal, "layoutRevision"), json::Value::integer(2));

  // The lease and the save's writer followed: the old writer is refused, the new one writes the next save.
  p = ponds(*console);
  EXPECT_EQ(member(p["MON-B"], "role"), json::Value::integer(2));
  EXPECT_EQ(member(p["legacy"], "role"), json::Value::integer(0));
  const json::Value stale = write_save(*console, p["legacy"], first, 99);
  EXPECT_EQ(text(member(stale, "error")), "OWNER_NOT_READY") << compact(stale);
  EXPECT_TRUE(ok(write_save(*console, p["MON-B"], first + 1, 2)));
  const json::Value read = page_invoke(*console, p["MON-B"], "save_read", json::Object{});
  EXPECT_NE(compact(read).find(R"(\"rev\":2)"), std::string::npos) << compact(read);

  // The same target again is refused: it owns the game state now.
  EXPECT_EQ(text(member(transfer(*console, 2), "error")), "TRANSFER_TARGET_DISABLED");
  EXPECT_TRUE(ok(console->ask(R"({"op":"tray","id":"quit"})")));
  EXPECT_EQ(console->wait_exit(), 0);
}

TEST_F(TransferTest, FailedCommitIsRecoveredInTheSameRun) {
  auto console = start();
  std::map<std::string, json::Value> p;
  ASSERT_TRUE(advance_until(*console, [&] { return both_ready(*console, p); }));
  const std::uint64_t first = lease_epoch(*console, p["legacy"]);
  ASSERT_TRUE(ok(write_save(*console, p["legacy"], first, 1)));

  // The target never confirms the commit: after 20 s the transfer gives it up and asks for recovery.
  ASSERT_TRUE(ok(console->ask(R"({"op":"page_transfer","page":")" + text(member(p["MON-B"], "page")) +
                              R"(","hang":["commitTarget"]})")));
  EXPECT_FALSE(ok(transfer(*console)));  // still waiting when the program goes idle
  ASSERT_TRUE(ok(console->ask(R"({"op":"advance","ms":20000})")));
  EXPECT_EQ(text(member(journal_on_disk(), "phase")), "recovery-required");
  EXPECT_EQ(member(journal_on_disk(), "writerEpoch"), json::Value::integer(static_cast<std::int64_t>(first + 1)));
  EXPECT_EQ(text(member(transfer(*console), "error")), "TRANSFER_RECOVERY_REQUIRED");
  ASSERT_TRUE(ok(console->ask(R"({"op":"page_transfer","page":")" + text(member(p["MON-B"], "page")) +
                              R"(","hang":[]})")));

  // Recovery in the same run: the lease is free again, every pond reloads and is ready without its
  // "reconfigure" pause, the layout's owner holds the game state, and it can move again.
  (void)console->ask(R"({"op":"page_scripts","page":")" + text(member(p["MON-B"], "page")) + R"("})");
  ASSERT_TRUE(ok(console->ask(R"({"op":"invoke","label":"settings","cmd":"yib_display_recover"})")));
  ASSERT_TRUE(advance_until(*console, [&] { return both_ready(*console, p); }));
  EXPECT_EQ(member(p["legacy"], "role"), json::Value::integer(2));
  EXPECT_EQ(member(p["MON-B"], "role"), json::Value::integer(0));
  const std::uint64_t again = lease_epoch(*console, p["legacy"]);
  EXPECT_GT(again, first + 1);
  std::string last_pause;
  const json::Value scripts =
      console->ask(R"({"op":"page_scripts","page":")" + text(member(p["MON-B"], "page")) + R"("})");
  for (const json::Value& s : *member(scripts, "scripts").as_array()) {
    if (text(member(s, "kind")) == "pond_pause") last_pause = text(member(s, "text"));
  }
  EXPECT_NE(last_pause.find("\"reasons\":[]"), std::string::npos) << last_pause;
  const json::Value read = page_invoke(*console, p["legacy"], "save_read", json::Object{});
  EXPECT_NE(compact(read).find(R"(\"rev\":1)"), std::string::npos) << compact(read);
  EXPECT_TRUE(ok(transfer(*console))) << "the lease is no longer wedged";
  EXPECT_TRUE(ok(console->ask(R"({"op":"tray","id":"quit"})")));
  EXPECT_EQ(console->wait_exit(), 0);
}

// A journal whose record fails its signature is replaced by an aborted record, in the file and in its
// backup: a main file damaged later falls back to the aborted record, not to the tampered one.
TEST_F(TransferTest, ARecoveredTamperedJournalStaysRecovered) {
  {
    auto console = start();
    std::map<std::string, json::Value> p;
    ASSERT_TRUE(advance_until(*console, [&] { return both_ready(*console, p); }));
    ASSERT_TRUE(ok(transfer(*console)));
    EXPECT_TRUE(ok(console->ask(R"({"op":"tray","id":"quit"})")));
    EXPECT_EQ(console->wait_exit(), 0);
  }
  const fs::path journal = data() / "display-transfer" / "save.json";
  auto edit = [](const fs::path& file, const std::function<std::string(std::string)>& change) {
    std::stringstream ss;
    ss << std::ifstream(file, std::ios::binary).rdbuf();
    std::ofstream(file, std::ios::binary | std::ios::trunc) << change(ss.str());
  };
  // Someone changes the recorded phase; the signature no longer matches.
  edit(journal, [](std::string t) {
    const std::string active = "\"phase\":\"active\"";
    const auto at = t.find(active);
    return at == std::string::npos ? t : t.replace(at, active.size(), "\"phase\":\"committed\"");
  });

  auto console = start();
  std::map<std::string, json::Value> p;
  ASSERT_TRUE(advance_until(*console, [&] { return both_ready(*console, p); }));
  const json::Value recovered = console->ask(R"({"op":"invoke","label":"settings","cmd":"yib_display_recover"})");
  ASSERT_TRUE(ok(recovered)) << compact(recovered);
  EXPECT_EQ(text(member(journal_on_disk(), "phase")), "aborted");

  // The main file is damaged now: the backup answers, and it holds the aborted record.
  edit(journal, [](std::string) { return std::string("{\"v\":2,\"da"); });
  const json::Value again = console->ask(R"({"op":"invoke","label":"settings","cmd":"yib_display_recover"})");
  EXPECT_EQ(text(member(again, "error")), "NO_RECOVERY_REQUIRED") << compact(again);
  EXPECT_TRUE(ok(console->ask(R"({"op":"tray","id":"quit"})")));
  EXPECT_EQ(console->wait_exit(), 0);
}

// The program killed at each step of each journal write of a transfer, one start per kill: the next start
// settles the journal (recovering it where the phase asks for it) with every pond ready, exactly one owner
// of the game state, no temporary and no backup without its document.
TEST_F(TransferTest, AKillAtAnyStepOfAJournalWriteIsSettledByTheNextStart) {
  constexpr const char* kSteps[] = {"create_temp", "write_temp", "flush_temp", "close_temp", "verify_temp", "backup", "rename"};
  auto leftovers = [&] {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      const bool orphan_backup = name.ends_with(".bak") && !name.starts_with("store.settings-migration.") &&
                                 !fs::exists(e.path().parent_path() / name.substr(0, name.size() - 4));
      if (e.path().extension() == ".tmp" || orphan_backup) found.push_back(name);
    }
    return found;
  };
  int kills = 0;
  int left_by_kills = 0;
  for (const char* step : kSteps) {
    for (int skip = 0;; ++skip) {
      SCOPED_TRACE(std::string(step) + " of journal write " + std::to_string(skip + 1));
      fs::remove_all(data() / "display-transfer");
      SetUp();  // the layout before any transfer
      bool killed = false;
      {
        auto console = start();
        std::map<std::string, json::Value> p;
        ASSERT_TRUE(advance_until(*console, [&] { return both_ready(*console, p); }));
        ASSERT_TRUE(ok(console->ask(R"({"op":"cut_write","kill":true,"file":"display-transfer/save.json","step":")" +
                                    std::string(step) + R"(","skip":)" + std::to_string(skip) + "}")));
        const json::Value moved = transfer(*console);
        killed = moved.is_null();
        if (!killed) {
          ASSERT_TRUE(ok(moved)) << compact(moved);
          EXPECT_EQ(member(console->ask(R"({"op":"cut_write"})"), "pending"), json::Value(true));
        }
        console->kill_hard();
      }
      if (!killed) break;  // every journal write of the transfer got past this step
      ++kills;
      left_by_kills += static_cast<int>(leftovers().size());

      auto console = start();
      std::map<std::string, json::Value> p;
      ASSERT_TRUE(advance_until(*console, [&] { return both_ready(*console, p); }));
      EXPECT_EQ(leftovers(), std::vector<std::string>());
      const json::Value recovered = console->ask(R"({"op":"invoke","label":"settings","cmd":"yib_display_recover"})");
      EXPECT_TRUE(ok(recovered) || text(member(recovered, "error")) == "NO_RECOVERY_REQUIRED") << compact(recovered);
      ASSERT_TRUE(advance_until(*console, [&] { return both_ready(*console, p); }));
      int owners = 0;
      for (auto& [id, page] : p) owners += member(page, "role") == json::Value::integer(2);
      EXPECT_EQ(owners, 1);
      EXPECT_TRUE(ok(console->ask(R"({"op":"tray","id":"quit"})")));
      EXPECT_EQ(console->wait_exit(), 0);
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GT(kills, 0);
  std::printf("program kills: document=transfer-journal kills=%d temporaries-left-by-kills=%d\n", kills, left_by_kills);
}

struct CrashCase {
  const char* name;
  bool on_target;      // which page stops answering
  const char* method;  // the call it never answers
  const char* phase;   // the journal's phase when the program dies ("" for none)
};

class TransferCrash : public TransferTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(TransferCrash, NextStartRecoversWithOneOwnerAndTheAcknowledgedSave) {
  const CrashCase& c = GetParam();
  {
    auto console = start();
    std::map<std::string, json::Value> p;
    ASSERT_TRUE(advance_until(*console, [&] { return both_ready(*console, p); }));
    const std::uint64_t epoch = lease_epoch(*console, p["legacy"]);
    ASSERT_TRUE(ok(write_save(*console, p["legacy"], epoch, 1)));  // acknowledged
    const json::Value& stuck = c.on_target ? p["MON-B"] : p["legacy"];
    ASSERT_TRUE(ok(console->ask(R"({"op":"page_transfer","page":")" + text(member(stuck, "page")) +
                                R"(","hang":[")" + c.method + R"("]})")));
    // The transfer waits for the page that never answers; the console reports that nothing is left to run.
    EXPECT_FALSE(ok(transfer(*console)));
    EXPECT_EQ(text(member(journal_on_disk(), "phase")), c.phase);
    console->kill_hard();
  }

  auto console = start();
  std::map<std::string, json::Value> p;
  ASSERT_TRUE(advance_until(*console, [&] { return both_ready(*console, p); }));
  const bool recovery_needed = std::string_view(c.phase) != "";
  if (recovery_needed) {
    // Nobody owns the game state until the journal is settled.
    EXPECT_EQ(member(p["legacy"], "role"), json::Value::integer(0));
    EXPECT_EQ(member(p["MON-B"], "role"), json::Value::integer(0));
    EXPECT_EQ(text(member(transfer(*console), "error")), "TRANSFER_RECOVERY_REQUIRED");
  }
  const json::Value recovered = console->ask(R"({"op":"invoke","label":"settings","cmd":"yib_display_recover"})");
  if (recovery_needed) {
    ASSERT_TRUE(ok(recovered)) << compact(recovered);
    EXPECT_EQ(text(member(journal_on_disk(), "phase")), "aborted");
    EXPECT_EQ(text(member(journal_on_disk(), "previousPhase")), c.phase);
  } else {
    EXPECT_EQ(text(member(recovered, "error")), "NO_RECOVERY_REQUIRED");
  }

  // Every pond is ready again, exactly one owns the lease, and the acknowledged save is there.
  ASSERT_TRUE(advance_until(*console, [&] { return both_ready(*console, p); }));
  int owners = 0;
  for (auto& [id, page] : p) owners += member(page, "role") == json::Value::integer(2);
  EXPECT_EQ(owners, 1);
  EXPECT_EQ(member(p["legacy"], "role"), json::Value::integer(2)) << "the layout still names the base display";
  const std::uint64_t epoch = lease_epoch(*console, p["legacy"]);
  EXPECT_GT(epoch, 0u);
  const json::Value read = page_invoke(*console, p["legacy"], "save_read", json::Object{});
  EXPECT_NE(compact(read).find(R"(\"rev\":1)"), std::string::npos) << compact(read);
  EXPECT_TRUE(ok(write_save(*console, p["legacy"], epoch, 2)));
  EXPECT_EQ(text(member(write_save(*console, p["MON-B"], epoch, 3), "error")), "ROLE_FORBIDDEN");

  // And the game state can move again.
  const json::Value moved = transfer(*console);
  EXPECT_TRUE(ok(moved)) << compact(moved);
  EXPECT_TRUE(ok(console->ask(R"({"op":"tray","id":"quit"})")));
  EXPECT_EQ(console->wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    EveryPhase, TransferCrash,
    ::testing::Values(CrashCase{"BeforeTheSnapshot", false, "prepareSource", ""},
                      CrashCase{"SourcePrepared", true, "prepareTarget", "source-prepared"},
                      CrashCase{"CommittedBeforeTheSourceRetired", false, "retireSource", "committed"},
                      CrashCase{"CommittedBeforeTheTargetConfirmed", true, "commitTarget", "committed"}),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

}  // namespace

// The transfer journal on disk: its record, the signed save it lives in, the owner move of phase "active",
// the recovery check against the display layout, recovery's rewrite, and cuts in its write sequence.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/fs.h"
#include "host/host_log.h"
#include "host/transfer_journal.h"
#include "platform/process.h"
#include "stores/display_layout.h"

namespace {

namespace fs = std::filesystem;
using json::Value;

// Each test gets its own temporary folder, a captured host log, and a plan with fixed ids.
// record() and context() build their values from that plan.
class TransferJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs and separate tests out of each other's
    // folders. remove_all clears whatever an earlier run left behind before the folder is made
    // again.
    dir_ = fs::path(::testing::TempDir()) / ("journal-" + std::to_string(platform::process::current_pid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The captured lines are what RecoveryReplacesAJournalItCannotRead inspects at the end.
    host::set_host_log_sink_for_testing([this](std::string_view line) { log_.emplace_back(line); });
    plan_.transfer_id = "transfer:42:1";
    plan_.source_display_id = "D1";
    plan_.target_display_id = "D2";
    plan_.source = {100, 1};
    plan_.target = {200, 2};
    plan_.source_epoch = 3;
    plan_.base_revision = 7;
  }
  void TearDown() override {
    // The sink lambda captures this, so it is cleared before the fixture goes away.
    host::set_host_log_sink_for_testing({});
    base::fs::fail_next_write_for_testing(std::nullopt);
    fs::remove_all(dir_);
  }

  fs::path journal_dir() const { return dir_ / "display-transfer"; }
  host::TransferContext context() const { return host::transfer_context(dir_, plan_); }
  Value snapshot() const {
    return json::Object{{"schema", Value::integer(1)}, {"transferId", plan_.transfer_id}, {"progress", json::Object{}}};
  }
  // When epoch is left as nullopt, the record's writerEpoch is null, as the round-trip test
  // checks.
  Value record(std::string_view phase, std::optional<std::uint64_t> epoch = std::nullopt) const {
    return host::build_journal_record(plan_, snapshot(), phase, epoch);
  }
  // With the defaults, revision 7 equals plan_.base_revision, owner D1 is the plan's source
  // display, and both displays are enabled. This is the layout on which the "active" phase
  // succeeds.
  void write_layout(std::string_view kind = "independent", std::uint64_t revision = 7,
                    std::vector<std::string> enabled = {"D1", "D2"}) {
    json::Array ids;
    for (auto& id : enabled) ids.emplace_back(id);
    Value doc = json::Object{{"schema", Value::integer(2)},
                             {"revision", Value::unsigned_integer(revision)},
                             {"layout", kind},
                             {"ownerDisplayId", "D1"},
                             {"baseDisplayId", "D1"},
                             {"enabledDisplayIds", std::move(ids)}};
    ASSERT_TRUE(stores::write_display_layout_file(dir_ / "display-layout.v2.json", json::write_pretty(doc)));
  }
  // Throws unless the layout reads and exists. Tests call it only after write_layout.
  Value layout() const { return stores::read_display_layout(dir_).value().value(); }
  std::string read_error() const {
    auto r = host::read_transfer_journal(journal_dir());
    // Returns "ok" for any successful read, including one that finds no record.
    return r ? "ok" : r.error();
  }
  // Requires both a successful read and a present record.
  Value journal() const { return host::read_transfer_journal(journal_dir()).value().value(); }
  std::string save_text() const {
    std::ifstream in(journal_dir() / "save.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void put_save_text(const std::string& text, bool also_backup = true) {
    // Writes straight to the files, with no signing and no atomic rename. With also_backup set,
    // save.json.bak holds the same hand-written text as save.json.
    std::ofstream(journal_dir() / "save.json", std::ios::trunc) << text;
    if (also_backup) std::ofstream(journal_dir() / "save.json.bak", std::ios::trunc) << text;
  }

  fs::path dir_;
  host::TransferPlan plan_;
  std::vector<std::string> log_;
};

TEST_F(TransferJournal, RecordRoundTripsThroughItsOwnSignedSave) {
  // A journal folder with no save reads successfully as an empty optional, not as an error.
  EXPECT_FALSE(host::read_transfer_journal(journal_dir()).value().has_value());
  ASSERT_TRUE(host::write_transfer_journal(journal_dir(), record("committed", 9)));
  const Value r = journal();
  EXPECT_EQ(r, record("committed", 9));
  // Built from plan_.source {100, 1} and source_display_id "D1". The handle is stored as a signed
  // integer and the generation as an unsigned one.
  EXPECT_EQ(*r.find("source"), (Value(json::Object{{"displayId", "D1"}, {"generation", Value::unsigned_integer(1)},
                                                   {"handle", Value::integer(100)}})));
  EXPECT_EQ(*record("source-prepared").find("writerEpoch"), Value());
  // Writing also leaves save.key beside save.json, and the record sits under a "transfer" member
  // of the save text.
  EXPECT_TRUE(fs::exists(journal_dir() / "save.key"));
  EXPECT_NE(save_text().find("\"transfer\":{"), std::string::npos);
}

TEST_F(TransferJournal, DamagedJournalsAreRefusedByName) {
  ASSERT_TRUE(host::write_transfer_journal(journal_dir(), record("committed", 9)));
  std::string text = save_text();
  const std::size_t at = text.find("\"committed\"");
  ASSERT_NE(at, std::string::npos);
  // 11 is the length of "committed" with its two quotes. The edited text keeps the old signature
  // and so reads as tampered.
  put_save_text(text.replace(at, 11, "\"aborted\""));  // edited by hand, not re-signed
  EXPECT_EQ(read_error(), "JOURNAL_TAMPERED");

  put_save_text("{not json");
  EXPECT_EQ(read_error(), "JOURNAL_CORRUPT");

  // Schema 2 and the non-integer 1.0 are both refused. They are written through the normal signed
  // path, so only the schema check can reject them.
  for (const char* schema : {"2", "1.0"}) {
    Value r = record("committed", 9);
    (*r.as_object())["schema"] = *json::parse(schema);
    ASSERT_TRUE(host::write_transfer_journal(journal_dir(), r));
    EXPECT_EQ(read_error(), "JOURNAL_SCHEMA_UNSUPPORTED") << schema;
  }
}

// Only three cases pass: no journal, an aborted record, and an active record whose layout has
// owner D2 at a revision at least the journal's layoutRevision. Every other case must fail with
// TRANSFER_RECOVERY_REQUIRED.
TEST_F(TransferJournal, RecoveryCheckAgainstTheLayout) {
  write_layout();
  const Value at7 = layout();
  Value active = record("active", 9);
  (*active.as_object())["layoutRevision"] = Value::unsigned_integer(7);
  Value owner_d2 = at7;
  (*owner_d2.as_object())["ownerDisplayId"] = "D2";
  Value owner_d2_rev6 = owner_d2;
  (*owner_d2_rev6.as_object())["revision"] = Value::unsigned_integer(6);
  Value owner_d2_rev8 = owner_d2;
  (*owner_d2_rev8.as_object())["revision"] = Value::unsigned_integer(8);
  // Trace with layoutRevision 7: owner D2 at revision 7 or 8 passes. Revision 6 fails, and so does
  // owner D1 at revision 7.
  struct Case {
    const char* name;
    std::optional<Value> journal;
    Value layout;
    bool passes;
  } cases[] = {
      {"no journal", std::nullopt, at7, true},
      {"aborted", record("aborted"), at7, true},
      {"active, same owner and revision", active, owner_d2, true},
      {"active, layout revised later", active, owner_d2_rev8, true},
      {"active, layout older than the journal", active, owner_d2_rev6, false},
      {"active, owner edited back", active, at7, false},
      {"target-prepared", record("target-prepared"), at7, false},
      {"committed", record("committed", 9), owner_d2, false},
      {"recovery-required", record("recovery-required", 9), at7, false},
  };
  for (const Case& c : cases) {
    auto r = host::check_transfer_recovery(c.journal, c.layout);
    EXPECT_EQ(r.has_value(), c.passes) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), "TRANSFER_RECOVERY_REQUIRED") << c.name;
    }
  }
}

TEST_F(TransferJournal, ActivePhaseMovesTheOwnerBeforeTheJournalSaysSo) {
  write_layout();
  // The layout moves from revision 7 to 8 with owner D2 and an unchanged base. The journal records
  // 8 as its layoutRevision, so the pair passes the recovery check.
  ASSERT_TRUE(host::persist_transfer_phase(context(), record("active", 9)));
  const Value l = layout();
  EXPECT_EQ(*l.find("ownerDisplayId"), Value("D2"));
  EXPECT_EQ(*l.find("baseDisplayId"), Value("D1"));
  EXPECT_EQ(*l.find("revision"), Value::unsigned_integer(8));
  EXPECT_EQ(*journal().find("layoutRevision"), Value::unsigned_integer(8));
  EXPECT_TRUE(host::check_transfer_recovery(journal(), l));

  // Every other phase leaves the layout alone.
  ASSERT_TRUE(host::persist_transfer_phase(context(), record("committed", 9)));
  // The committed write overwrote the journal but left the layout exactly as the active phase made
  // it.
  EXPECT_EQ(layout(), l);
  EXPECT_EQ(journal(), record("committed", 9));
}

// Each refusal leaves the layout as it was and writes no save.json, so the layout checks run
// before any journal write.
TEST_F(TransferJournal, ActivePhaseRefusedWhenTheLayoutMovedOn) {
  struct Case {
    const char* name;
    std::string_view kind;
    std::uint64_t revision;
    std::vector<std::string> enabled;
    std::string error;
  } cases[] = {
      {"revised by a panel", "independent", 8, {"D1", "D2"}, "REVISION_CONFLICT"},
      {"target disabled", "independent", 7, {"D1"}, "TRANSFER_TARGET_DISABLED"},
      {"single layout", "single", 7, {"D1"}, "TRANSFER_TARGET_DISABLED"},
  };
  for (const Case& c : cases) {
    // Rewrites the layout each round. A case reaches this point only if the previous case wrote no
    // save.
    write_layout(c.kind, c.revision, c.enabled);
    const Value before = layout();
    auto r = host::persist_transfer_phase(context(), record("active", 9));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(layout(), before) << c.name;
    EXPECT_FALSE(fs::exists(journal_dir() / "save.json")) << c.name;
  }
  // With target D1, the target is already the layout's owner, which is refused as stale. With no
  // layout file at all, the error is LAYOUT_REQUIRED.
  plan_.target_display_id = "D1";
  write_layout();
  EXPECT_EQ(host::persist_transfer_phase(context(), record("active", 9)).error(), "TRANSFER_OWNER_STALE");
  fs::remove(dir_ / "display-layout.v2.json");
  EXPECT_EQ(host::persist_transfer_phase(context(), record("active", 9)).error(), "LAYOUT_REQUIRED");
}

TEST_F(TransferJournal, RecoveryMarksTheRecordAbortedAndKeepsItsMembers) {
  // The sequence runs: no journal gives NO_RECOVERY_RECORD, an active record gets aborted, and a
  // second call finds the aborted phase and gives NO_RECOVERY_REQUIRED.
  EXPECT_EQ(host::mark_transfer_aborted(dir_).error(), "NO_RECOVERY_RECORD");
  Value active = record("active", 9);
  (*active.as_object())["layoutRevision"] = Value::unsigned_integer(8);
  ASSERT_TRUE(host::write_transfer_journal(journal_dir(), active));
  ASSERT_TRUE(host::mark_transfer_aborted(dir_));
  // Recovery keeps every member, layoutRevision included. It sets phase to "aborted" and adds
  // previousPhase and recoveryPolicy.
  Value expected = active;
  (*expected.as_object())["phase"] = "aborted";
  (*expected.as_object())["previousPhase"] = "active";
  (*expected.as_object())["recoveryPolicy"] = "latest-saved-progress-end-cast";
  EXPECT_EQ(journal(), expected);
  EXPECT_EQ(host::mark_transfer_aborted(dir_).error(), "NO_RECOVERY_REQUIRED");
}

// A journal that cannot be read is replaced by an aborted record that carries readError. That
// record passes the recovery check even against an empty layout object, and the read error is
// logged.
TEST_F(TransferJournal, RecoveryReplacesAJournalItCannotRead) {
  ASSERT_TRUE(host::write_transfer_journal(journal_dir(), record("committed", 9)));
  put_save_text("{not json");
  ASSERT_TRUE(host::mark_transfer_aborted(dir_));
  const Value r = journal();
  EXPECT_EQ(*r.find("phase"), Value("aborted"));
  EXPECT_EQ(*r.find("readError"), Value("JOURNAL_CORRUPT"));
  EXPECT_TRUE(host::check_transfer_recovery(r, Value(json::Object{})));
  ASSERT_FALSE(log_.empty());
  EXPECT_NE(log_.back().find("transfer_journal unreadable err=JOURNAL_CORRUPT"), std::string::npos);
}

TEST_F(TransferJournal, CutAtAnyWriteStepLeavesThePreviousRecordReadable) {
  using base::fs::WriteStep;
  ASSERT_TRUE(host::write_transfer_journal(journal_dir(), record("source-prepared")));
  // The steps in write order. A failure at each one must leave "source-prepared" readable.
  for (WriteStep step : {WriteStep::CreateTemp, WriteStep::WriteTemp, WriteStep::FlushTemp, WriteStep::CloseTemp,
                         WriteStep::Rename}) {
    // Arms a single failure at the given step for the next write only.
    base::fs::fail_next_write_for_testing(step);
    EXPECT_FALSE(host::write_transfer_journal(journal_dir(), record("target-prepared")))
        << base::fs::write_step_name(step);
    EXPECT_EQ(journal(), record("source-prepared")) << base::fs::write_step_name(step);
  }
  // The backup copy is not required: a failed copy still writes the new record.
  base::fs::fail_next_write_for_testing(WriteStep::Backup);
  // A failed backup copy does not fail the write: the new record is still saved and read back.
  ASSERT_TRUE(host::write_transfer_journal(journal_dir(), record("target-prepared")));
  EXPECT_EQ(journal(), record("target-prepared"));
}

}  // namespace

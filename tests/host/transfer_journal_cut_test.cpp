// The transfer journal survives being cut short: a write cut at each step of its sequence, and a writer
// process killed anywhere (see stores/document_cut.h). Version n is the record's writer epoch.
#include "host/transfer_journal.h"
#include "stores/document_cut.h"

namespace {

using cut_test::stdfs::path;

// Appends host::kTransferJournalFolder to a data folder. The writer and the reader below both go
// through it, so each read looks at the save the last write targeted.
path journal_dir(const path& dir) { return dir / std::string(host::kTransferJournalFolder); }

// Used as listed: a name, a lambda that returns 0 for any folder, a writer that stores a record
// carrying epoch n, and a reader that returns the stored epoch. The harness calls use the same 700
// as the last number here.
const cut_test::Document kJournal = {
    "transfer-journal", [](const path&) -> std::uint64_t { return 0; },
    [](const path& dir, std::uint64_t n) {
      // Every member is fixed except writerEpoch. Reading n back is therefore enough to tell which
      // write's record survived a cut.
      auto record = json::parse(R"({"schema":1,"id":"transfer:1:1","phase":"source-prepared",)"
                                R"("source":{"handle":1,"generation":1,"displayId":"A"},)"
                                R"("target":{"handle":2,"generation":1,"displayId":"B"},"snapshot":null,)"
                                R"("writerEpoch":)" +
                                std::to_string(n) + "}");
      return host::write_transfer_journal(journal_dir(dir), *record).has_value();
    },
    [](const path& dir) -> std::optional<std::uint64_t> {
      auto read = host::read_transfer_journal(journal_dir(dir));
      if (!read) return std::nullopt;
      // A read that succeeds with no record yields 0. A read error yields nullopt, so the harness
      // can tell "nothing written yet" apart from "unreadable".
      if (!*read) return 0;
      return cut_test::member_u64((*read)->find("writerEpoch"));
    },
    "display-transfer", 700, "save.json"};

class TransferJournalCutTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = cut_test::fresh_data_folder("journal"); }
  void TearDown() override {
    // Disarms any injected write failure a test left armed, so it cannot cut the first write of
    // the next test.
    base::fs::fail_next_write_for_testing(std::nullopt);
    // Removes the parent of the data folder, which takes the folder itself with it.
    cut_test::stdfs::remove_all(dir_.parent_path());
  }
  path dir_;
};

TEST_F(TransferJournalCutTest, AWriteCutAtAnyStepLeavesThePreviousRecord) {
  cut_test::cut_every_write_step(kJournal, dir_, 700);
}

TEST_F(TransferJournalCutTest, AWriterKilledAnywhereLosesNoAcknowledgedRecord) {
  cut_test::kill_writer_anywhere(kJournal, dir_, 104729u, 50);
}

TEST_F(TransferJournalCutTest, AWriteCutOverADamagedJournalKeepsTheLastGoodRecord) {
  cut_test::damaged_then_cut(kJournal, dir_);
}

}  // namespace

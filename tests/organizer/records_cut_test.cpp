// The organizer's records survive being cut short: a write cut at each step of its sequence, and a writer
// process killed anywhere (see stores/document_cut.h). Version n is the first record's item.
#include "organizer/records.h"
#include "stores/document_cut.h"

namespace {

using cut_test::stdfs::path;

path records_file(const path& dir) { return dir / std::string(organizer::kRecordsFileName); }

const cut_test::Document kRecords = {
    "organizer-records", [](const path&) -> std::uint64_t { return 0; },
    [](const path& dir, std::uint64_t n) {
      organizer::ManagedFile kept;
      kept.origin = dir / "Desktop" / "a.txt";
      kept.stored = dir / "organizer" / "a.txt";
      kept.item = json::Value::unsigned_integer(n);
      return organizer::write_organizer_records(records_file(dir), {kept}).has_value();
    },
    [](const path& dir) -> std::optional<std::uint64_t> {
      auto read = organizer::read_organizer_records(records_file(dir));
      if (!read) return std::nullopt;
      if (read->empty()) return 0;
      return cut_test::member_u64(&read->front().item);
    }};

class RecordsCutTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = cut_test::fresh_data_folder("records"); }
  void TearDown() override {
    base::fs::fail_next_write_for_testing(std::nullopt);
    cut_test::stdfs::remove_all(dir_.parent_path());
  }
  path dir_;
};

TEST_F(RecordsCutTest, AWriteCutAtAnyStepLeavesThePreviousRecords) {
  cut_test::cut_every_write_step(kRecords, dir_, 700);
}

TEST_F(RecordsCutTest, AWriterKilledAnywhereLosesNoAcknowledgedRecords) {
  cut_test::kill_writer_anywhere(kRecords, dir_, 7877u, 50);
}

}  // namespace

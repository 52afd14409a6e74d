#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/clock.h"
#include "core/attach_log.h"
#include "base/fatal.h"
#include "base/thread.h"
#include "settings_fixture.h"
#include "stores/settings_patch.h"
#include "stores/settings_store.h"

namespace {

using settings_test::C;
using settings_test::J;
using settings_test::SettingsTest;

json::Value loaded_document(const std::filesystem::path& dir) {
  auto r = stores::load_settings(dir);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  EXPECT_TRUE(r && r->has_value()) << "not initialised";
  return r && *r ? **r : json::Value();
}

std::string load_error(const std::filesystem::path& dir) {
  auto r = stores::load_settings(dir);
  return r ? std::string("<ok>") : r.error();
}

TEST(SettingsDocument, Validity) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"schema":2,"revision":0,"values":{},"fields":{}})", true},
      {R"({"schema":2,"revision":5,"values":{"a":1},"fields":{"a":5},"migrationSource":7})", true},
      {R"({"schema":2.0,"revision":5,"values":{},"fields":{}})", false},
      {R"({"schema":3,"revision":5,"values":{},"fields":{}})", false},
      {R"({"schema":2,"revision":5.0,"values":{},"fields":{}})", false},
      {R"({"schema":2,"revision":-1,"values":{},"fields":{}})", false},
      {R"({"schema":2,"revision":9007199254740991,"values":{},"fields":{}})", true},
      {R"({"schema":2,"revision":9007199254740992,"values":{},"fields":{}})", false},
      {R"({"schema":2,"revision":5,"values":[],"fields":{}})", false},
      {R"({"schema":2,"revision":5,"values":{}})", false},
      {R"({"schema":2,"revision":5,"values":{},"fields":{"a":6}})", false},
      {R"({"schema":2,"revision":5,"values":{},"fields":{"a":-0}})", false},
      {R"({"schema":2,"revision":5,"values":{},"fields":{"a":"1"}})", false},
      {R"([])", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(stores::settings_document_valid(J(text)), valid) << text;
}

TEST_F(SettingsTest, FreshFolderIsNotInitialisedUntilADocumentWasSeen) {
  auto first = stores::load_settings(dir_);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());

  put("settings.v2.json", doc(3));
  EXPECT_EQ(C(loaded_document(dir_)), doc(3));

  // Once a document was seen in this run, its disappearance never reads as a fresh first run.
  std::filesystem::remove(file("settings.v2.json"));
  EXPECT_EQ(load_error(dir_), stores::kSettingsRecoveryRequired);
}

// Every load reads the file again: a document changed behind the process, even to one of the same length,
// or damaged, is what the next load sees, whether the last one read it or wrote it; and what a caller does
// with its copy reaches neither the file nor the next load.
TEST_F(SettingsTest, EveryLoadSeesTheFileAsItIsNow) {
  put("settings.v2.json", doc(3, R"({"fishSpeed":3})"));
  json::Value first = loaded_document(dir_);
  (*first.as_object())["values"] = json::Value("changed by the caller");
  EXPECT_EQ(C(loaded_document(dir_)), doc(3, R"({"fishSpeed":3})"));

  put("settings.v2.json", doc(4, R"({"fishSpeed":4})"));
  EXPECT_EQ(C(loaded_document(dir_)), doc(4, R"({"fishSpeed":4})"));

  auto patched = stores::apply_settings_patch(dir_, J(R"({"baseRevision":4,"patch":{"fishSpeed":5}})"));
  ASSERT_TRUE(patched.has_value()) << patched.error();
  const std::string written = peek("settings.v2.json");
  EXPECT_EQ(C(loaded_document(dir_)), written);
  std::string same_length = written;
  const std::string five = R"("fishSpeed":5})";
  same_length.replace(same_length.rfind(five), five.size(), R"("fishSpeed":6})");  // in `values`
  put("settings.v2.json", same_length);
  EXPECT_EQ(C(loaded_document(dir_)), same_length);

  put("settings.v2.json", "{not json");
  EXPECT_EQ(C(*loaded_document(dir_).find("values")), R"({"fishSpeed":4})") << "recovered from the backup";
}

// The kept document answers only for the bytes it was read from: a rewrite of the same length that keeps the
// size and the times is still seen, also when its writer set the modification time back; so is another file
// of that length and time renamed over it, and a patch starts from what the file holds.
TEST_F(SettingsTest, AFileChangedBehindTheKeptDocumentIsSeenWhateverItsStamp) {
  namespace sfs = std::filesystem;
  const sfs::path main = file("settings.v2.json");
  const std::string a = doc(3, R"({"fishSpeed":3,"note":"a"})");
  const std::string b = doc(3, R"({"fishSpeed":3,"note":"b"})");
  const std::string c = doc(4, R"({"fishSpeed":3,"note":"c"})");
  put("settings.v2.json", a);
  const auto long_ago = sfs::file_time_type::clock::now() - std::chrono::seconds(30);
  sfs::last_write_time(main, long_ago);
  EXPECT_EQ(C(loaded_document(dir_)), a);
  EXPECT_EQ(C(loaded_document(dir_)), a);

  put("settings.v2.json", b);
  sfs::last_write_time(main, long_ago);
  EXPECT_EQ(C(loaded_document(dir_)), b);
  EXPECT_EQ(C(loaded_document(dir_)), b);

  put("settings.v2.json.new", a);
  sfs::last_write_time(file("settings.v2.json.new"), long_ago);
  sfs::rename(file("settings.v2.json.new"), main);
  EXPECT_EQ(C(loaded_document(dir_)), a);

  put("settings.v2.json", c);
  sfs::last_write_time(main, long_ago);
  auto patched = stores::apply_settings_patch(dir_, J(R"({"baseRevision":4,"patch":{"fishSpeed":5}})"));
  ASSERT_TRUE(patched.has_value()) << patched.error();
  EXPECT_EQ(C(*patched->find("values")), R"({"fishSpeed":5,"note":"c"})");
  EXPECT_EQ(C(*J(peek("settings.v2.json")).find("values")), R"({"fishSpeed":5,"note":"c"})");
}

TEST_F(SettingsTest, UnusableMainWithoutUsableBackup) {
  put("settings.v2.json", "{not json");
  EXPECT_EQ(load_error(dir_), stores::kSettingsRecoveryRequired);
  std::filesystem::remove(file("settings.v2.json"));
  put("settings.v2.json.bak", R"({"schema":2})");
  EXPECT_EQ(load_error(dir_), stores::kSettingsRecoveryRequired);
}

TEST_F(SettingsTest, InvalidMainRecoversFromTheBackup) {
  put("settings.v2.json", doc(5, R"({"fishSpeed":3})", R"({"fishSpeed":6})"));  // a field above the revision
  put("settings.v2.json.bak", doc(4, R"({"fishSpeed":2})", R"({"fishSpeed":4})"));

  json::Value d = loaded_document(dir_);
  EXPECT_EQ(C(d), R"({"fields":{"fishSpeed":4},"migrationSource":"recovered","resetRevision":5,"revision":5,)"
                  R"("schema":2,"values":{"fishSpeed":2}})");
  EXPECT_EQ(peek("settings.v2.json"), C(d));
  EXPECT_EQ(peek("settings.v2.json.bak"), doc(4, R"({"fishSpeed":2})", R"({"fishSpeed":4})"));
  // The replaced file, the user's newest settings, is kept aside under the name the line gives.
  ASSERT_EQ(log_.size(), 1u);
  const std::string head = "warn settings backup_recovered revision=5 kept=";
  ASSERT_TRUE(log_[0].starts_with(head + "settings.v2.json.damaged-")) << log_[0];
  EXPECT_EQ(peek(log_[0].substr(head.size())), doc(5, R"({"fishSpeed":3})", R"({"fishSpeed":6})"));
  // The recovery counts as a reset: a page based on revision 4 must reload first.
  EXPECT_EQ(stores::apply_settings_patch(dir_, J(R"({"baseRevision":4,"patch":{"fishSize":1}})")).error(),
            "SETTINGS_CONFLICT:reset");
}

TEST_F(SettingsTest, MainFileRolledBackWhileRunningIsRecoveredAboveTheHighestSeen) {
  put("settings.v2.json", doc(7, R"({"fishSpeed":7})"));
  loaded_document(dir_);
  put("settings.v2.json", doc(3, R"({"fishSpeed":3})"));

  json::Value d = loaded_document(dir_);
  EXPECT_EQ(C(*d.find("revision")), "8");
  EXPECT_EQ(C(*d.find("resetRevision")), "8");
  EXPECT_EQ(C(*d.find("values")), R"({"fishSpeed":3})");
  EXPECT_EQ(log_, std::vector<std::string>{"warn settings backup_recovered revision=8 kept=none"});
  EXPECT_EQ(peek("settings.v2.json.bak"), doc(3, R"({"fishSpeed":3})"));
}

// The main file went back to revision 3 while its backup still holds revision 6 of the user's settings:
// the recovery starts from the newer backup, and the backup is not replaced by the older main file.
TEST_F(SettingsTest, RollbackRecoveryTakesTheNewerOfMainAndBackup) {
  put("settings.v2.json", doc(7, R"({"fishSpeed":7})"));
  loaded_document(dir_);
  put("settings.v2.json", doc(3, R"({"fishSpeed":3})"));
  put("settings.v2.json.bak", doc(6, R"({"fishSpeed":6})"));

  json::Value d = loaded_document(dir_);
  EXPECT_EQ(C(*d.find("revision")), "8");
  EXPECT_EQ(C(*d.find("values")), R"({"fishSpeed":6})");
  EXPECT_EQ(peek("settings.v2.json.bak"), doc(6, R"({"fishSpeed":6})"));
  // The older main file the recovery replaced is kept aside.
  ASSERT_EQ(log_.size(), 1u);
  const std::string head = "warn settings backup_recovered revision=8 kept=";
  ASSERT_TRUE(log_[0].starts_with(head)) << log_[0];
  EXPECT_EQ(peek(log_[0].substr(head.size())), doc(3, R"({"fishSpeed":3})"));
}

// Recoveries and a reset within one millisecond keep each replaced file under a name of its own; when no
// name is left the recovery writes nothing, and the unusable file stays where it is, unless a copy of its
// bytes is kept already.
TEST_F(SettingsTest, RecoveryNeverReplacesAFileKeptAsideAndWritesNothingWhenItCannotKeepOne) {
  constexpr std::int64_t kNow = 1'800'000'000'000;
  base::clock::install_virtual(kNow);
  const std::string aside = "settings.v2.json.damaged-" + std::to_string(kNow);
  put("settings.v2.json.bak", doc(4));
  put("settings.v2.json", "{first");
  ASSERT_EQ(load_error(dir_), "<ok>");
  put("settings.v2.json", "{second");
  ASSERT_EQ(load_error(dir_), "<ok>");
  EXPECT_EQ(peek(aside), "{first");
  EXPECT_EQ(peek(aside + "-1"), "{second");
  EXPECT_EQ(log_.back(), "warn settings backup_recovered revision=6 kept=" + aside + "-1");

  put("settings.v2.json", "{third");
  put("settings.v2.json.bak", "{backup");
  ASSERT_EQ(load_error(dir_), stores::kSettingsRecoveryRequired);
  ASSERT_TRUE(stores::apply_settings_patch(dir_, J(R"({"baseRevision":0,"reset":true})")));
  EXPECT_EQ(peek(aside + "-2"), "{third");
  EXPECT_EQ(peek("settings.v2.json.bak.damaged-" + std::to_string(kNow)), "{backup");
  EXPECT_EQ(peek(aside), "{first");

  for (int n = 3; n < 100; ++n) put(aside + "-" + std::to_string(n), "taken");
  put("settings.v2.json.bak", doc(4));
  const std::string backup = peek("settings.v2.json.bak");
  put("settings.v2.json", "{fourth");
  EXPECT_TRUE(load_error(dir_).starts_with("SETTINGS_IO:")) << load_error(dir_);
  EXPECT_EQ(peek("settings.v2.json"), "{fourth");
  EXPECT_EQ(peek("settings.v2.json.bak"), backup);
  put("settings.v2.json", "{third");
  ASSERT_EQ(load_error(dir_), "<ok>");
  EXPECT_TRUE(log_.back().ends_with(" kept=" + aside + "-2")) << log_.back();
}

// Commands alternate between folders (a changed profile): each folder keeps its own highest revision, and
// another spelling of a folder ("<dir>/", "<dir>/.") is the same folder.
TEST_F(SettingsTest, HighestRevisionIsKeptPerFolderAcrossSwitches) {
  const std::filesystem::path a = dir_ / "a", b = dir_ / "b";
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b);
  put("a/settings.v2.json", doc(7, R"({"fishSpeed":7})"));
  put("b/settings.v2.json", doc(2, R"({"fishSpeed":2})"));
  EXPECT_EQ(C(*loaded_document(a).find("revision")), "7");
  EXPECT_EQ(C(*loaded_document(b).find("revision")), "2");  // not measured against a's 7

  put("a/settings.v2.json", doc(3, R"({"fishSpeed":3})"));
  EXPECT_EQ(C(*loaded_document(b).find("revision")), "2");
  EXPECT_EQ(C(*loaded_document(dir_ / "a" / "").find("revision")), "8");  // a's rollback, seen through "a/"
  EXPECT_EQ(C(*loaded_document(b).find("revision")), "2");

  ASSERT_TRUE(stores::apply_settings_patch(b, J(R"({"baseRevision":2,"patch":{"fishSpeed":4}})")));
  put("b/settings.v2.json", doc(2, R"({"fishSpeed":2})"));
  EXPECT_EQ(C(*loaded_document(a / ".").find("revision")), "8");
  EXPECT_EQ(C(*loaded_document(b).find("revision")), "4");  // b's own rollback, above its patched 3
}

TEST_F(SettingsTest, RecoveryKeepsABackupThatHoldsAHigherRevision) {
  put("settings.v2.json", doc(7));
  loaded_document(dir_);
  put("settings.v2.json", doc(3));
  const std::string newer_but_invalid = doc(9, "{}", R"({"x":10})");
  put("settings.v2.json.bak", newer_but_invalid);

  json::Value d = loaded_document(dir_);
  EXPECT_EQ(C(*d.find("revision")), "8");
  EXPECT_EQ(peek("settings.v2.json.bak"), newer_but_invalid);
}

TEST_F(SettingsTest, SizeCapAppliesToEachFileAndLeadsToTheBackup) {
  // A document padded with white space to exactly 1 MiB is read; one byte more is too large.
  std::string exact = doc(2);
  exact.append(stores::kSettingsDocumentCap - exact.size(), ' ');
  put("settings.v2.json", exact);
  EXPECT_TRUE(stores::read_json_capped(file("settings.v2.json"), stores::kSettingsDocumentCap).has_value());
  EXPECT_EQ(C(loaded_document(dir_)), doc(2));

  put("settings.v2.json", exact + " ");
  EXPECT_EQ(stores::read_json_capped(file("settings.v2.json"), stores::kSettingsDocumentCap).error(),
            "SETTINGS_TOO_LARGE");
  put("settings.v2.json.bak", doc(1));
  json::Value d = loaded_document(dir_);
  EXPECT_EQ(C(*d.find("migrationSource")), "\"recovered\"");
  EXPECT_EQ(C(*d.find("revision")), "3");  // above the revision 2 seen before

  EXPECT_EQ(stores::read_json_capped(file("absent.json"), 10).value(), std::nullopt);
  put("corrupt.json", "{\"a\":1}x");
  EXPECT_EQ(stores::read_json_capped(file("corrupt.json"), 100).error(), "SETTINGS_CORRUPT");
}

TEST_F(SettingsTest, MainFileReadErrorIsNotMaskedByTheBackup) {
  std::filesystem::create_directory(file("settings.v2.json"));  // unreadable as a file
  put("settings.v2.json.bak", doc(4));
  const std::string e = load_error(dir_);
  EXPECT_TRUE(e.starts_with("SETTINGS_IO:")) << e;
  EXPECT_TRUE(e.ends_with(")")) << e;  // "<message> (os error N)"
}

TEST_F(SettingsTest, AnswerNormalisesTurtlesWithoutTouchingTheFile) {
  put("settings.v2.json", doc(2, R"({"turtleCount":20,"fishCount":1.0})"));
  json::Value answer = stores::settings_answer(loaded_document(dir_));
  EXPECT_EQ(C(answer), R"({"fields":{},"migrationSource":"disk","resetRevision":0,"revision":2,"schema":2,)"
                       R"("turtleCompatibility":[{"effective":15,"key":"turtleCount","raw":20,)"
                       R"("source":"settings.values"}],"values":{"fishCount":1.0,"turtleCount":15}})");
  EXPECT_EQ(peek("settings.v2.json"), doc(2, R"({"turtleCount":20,"fishCount":1.0})"));
}

TEST_F(SettingsTest, MirrorProjection) {
  EXPECT_EQ(C(json::Value(stores::settings_mirror_projection(J(
                R"({"fishCountUnified":true,"values":{"turtleCount":20,"fishCount":30}})")))),
            R"({"__fishCountUnified":true,"fishCount":30,"turtleCount":15})");
  EXPECT_EQ(C(json::Value(stores::settings_mirror_projection(J(R"({"values":{"a":"b"}})")))), R"({"a":"b"})");
}

TEST_F(SettingsTest, WriterKeepsTheBackupFromThePreviousDocumentAndFailsCleanly) {
  json::Value first = J(doc(1, R"({"b":1, "a":[1.50]})"));
  ASSERT_TRUE(stores::write_settings_document(dir_ / "sub", "settings.v2.json", first, nullptr));
  EXPECT_EQ(peek("sub/settings.v2.json"), R"({"fields":{},"migrationSource":"disk","resetRevision":0,)"
                                          R"("revision":1,"schema":2,"values":{"a":[1.50],"b":1}})");
  EXPECT_FALSE(base::fs::exists(file("sub/settings.v2.json.bak")));

  json::Value second = J(doc(2));
  ASSERT_TRUE(stores::write_settings_document(dir_ / "sub", "settings.v2.json", second, &first));
  EXPECT_EQ(peek("sub/settings.v2.json.bak"), C(first));

  for (base::fs::WriteStep step : {base::fs::WriteStep::CreateTemp, base::fs::WriteStep::FlushTemp,
                                   base::fs::WriteStep::Rename}) {
    base::fs::fail_next_write_for_testing(step);
    auto r = stores::write_settings_document(dir_ / "sub", "settings.v2.json", J(doc(3)), nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "SETTINGS_IO:injected failure (os error 5)");
    EXPECT_EQ(peek("sub/settings.v2.json"), C(second));
  }

  json::Value big = J(doc(3));
  (*big.as_object())["values"] = json::Value(json::Object{{"k", json::Value(std::string(1 << 20, 'x'))}});
  EXPECT_EQ(stores::write_settings_document(dir_ / "sub", "settings.v2.json", big, nullptr).error(),
            "SETTINGS_TOO_LARGE");
  EXPECT_EQ(peek("sub/settings.v2.json"), C(second));
}

TEST_F(SettingsTest, BusyOnlyAfterAHolderFailed) {
  put("settings.v2.json", doc(1));
  // A holder that is merely slow makes others wait, never answers busy.
  {
    auto held = stores::lock_settings_store();
    ASSERT_TRUE(held.has_value());
    std::string seen;
    auto waiter = base::spawn("settings-waiter", [&] { seen = load_error(dir_); });
    ASSERT_TRUE(waiter.has_value());
    held->unlock();
    waiter->join();
    EXPECT_EQ(seen, "<ok>");
  }
  auto failing = base::spawn("settings-holder", [] {
    auto held = stores::lock_settings_store();
    base::fatal("holder failed");
  });
  ASSERT_TRUE(failing.has_value());
  EXPECT_FALSE(failing->join());
  EXPECT_EQ(load_error(dir_), "SETTINGS_BUSY");
  EXPECT_EQ(stores::apply_settings_patch(dir_, J(R"({"baseRevision":1,"patch":{}})")).error(), "SETTINGS_BUSY");
  stores::reset_settings_store_for_testing();
  EXPECT_EQ(load_error(dir_), "<ok>");
}

}  // namespace

namespace {

TEST_F(SettingsTest, RecoveryLineReachesTheAttachLog) {
  std::vector<std::string> echoed;
  stores::set_settings_log_for_testing({});
  app::set_echo_sink_for_testing([&](std::string_view line) { echoed.emplace_back(line); });
  put("settings.v2.json", "{");
  put("settings.v2.json.bak", doc(4));
  ASSERT_TRUE(stores::load_settings(dir_).has_value());
  app::set_echo_sink_for_testing({});
  ASSERT_EQ(echoed.size(), 1u);
  EXPECT_TRUE(echoed[0].starts_with("[yib] warn settings backup_recovered revision=5 kept=settings.v2.json.damaged-"))
      << echoed[0];
}

}  // namespace

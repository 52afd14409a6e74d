#include "base/fs.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>

#include "platform/contract.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/changed_file.h"
#include "base/thread.h"

namespace {

namespace fs = base::fs;
using fs::BackupMode;
using fs::WriteStep;

// These tests also run under Wine against the Windows file calls; what only POSIX has is left out there.
std::string own_pid() {
#ifdef _WIN32
  return std::to_string(::GetCurrentProcessId());
#else
  return std::to_string(::getpid());
#endif
}

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int made = 0;
    const auto base = std::filesystem::temp_directory_path();
    do {
      dir_ = base / ("yib-fs-" + own_pid() + "-" + std::to_string(made++));
    } while (!std::filesystem::create_directory(dir_));
  }
  void TearDown() override {
    fs::fail_next_write_for_testing(std::nullopt);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  fs::Path at(const std::string& name) const { return dir_ / name; }
  fs::Path doc_path() const { return at("doc"); }
  std::string read(const std::string& name) const { return fs::read_file(at(name)).value(); }
  void put(const std::string& name, const std::string& bytes) const { ASSERT_TRUE(fs::write_file(at(name), bytes)); }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    const auto entries = fs::list_dir(dir_).value();
    for (const auto& e : entries) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::Path dir_;
};

#ifndef _WIN32
TEST(IoError, KindWordsAndText) {
  const std::pair<int, const char*> kinds[] = {
      {ENOENT, "NotFound"},       {EACCES, "PermissionDenied"}, {EPERM, "PermissionDenied"},
      {EEXIST, "AlreadyExists"},  {EISDIR, "IsADirectory"},     {ENOTDIR, "NotADirectory"},
      {ENOSPC, "StorageFull"},    {EFBIG, "FileTooLarge"},      {EPROTO, "Other"},
  };
  for (const auto& [err, kind] : kinds) EXPECT_EQ(fs::io_error_from_errno(err).kind, kind) << err;
  EXPECT_EQ(fs::io_error_from_errno(ENOENT).text(), "No such file or directory (os error 2)");
  EXPECT_EQ((fs::IoError{"InvalidData", 0, "bad"}).text(), "bad");
}
#endif

TEST_F(FsTest, ReadFileErrors) {
  const auto missing = fs::read_file(at("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_EQ(fs::read_file(dir_).error().kind, "IsADirectory");
  EXPECT_EQ(fs::read_file_capped(dir_, 10).error().kind, "IsADirectory");
#ifndef _WIN32  // Windows answers "path not found"
  put("f", "abc");
  EXPECT_EQ(fs::read_file(at("f") / "x").error().kind, "NotADirectory");
#endif
}

TEST_F(FsTest, CappedReadStopsOnePastTheCap) {
  put("ten", std::string(10, 'x'));
  EXPECT_EQ(fs::read_file_capped(at("ten"), 10).value(), std::string(10, 'x'));
  EXPECT_EQ(fs::read_file_capped(at("ten"), 9).error().kind, "FileTooLarge");
  EXPECT_EQ(fs::read_file_capped(at("ten"), 0).error().kind, "FileTooLarge");
  put("empty", "");
  EXPECT_EQ(fs::read_file_capped(at("empty"), 0).value(), "");
#ifndef _WIN32
  // A source whose size the file system does not know (and that never ends) is refused, not read whole.
  EXPECT_EQ(fs::read_file_capped("/dev/zero", 4096).error().kind, "FileTooLarge");
#endif
}

TEST_F(FsTest, ReadsEndAtTheFilesEndWhateverTheSizeSaid) {
  // Longer than one read: every piece arrives, the last short one included.
  std::string big(200'001, 'x');
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  put("big", big);
  EXPECT_EQ(fs::read_file(at("big")).value(), big);
  EXPECT_EQ(fs::read_file_capped(at("big"), big.size()).value(), big);
  // A file whose size reads as 0 but that holds bytes is read to its end.
  const auto status = fs::read_file_capped("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->starts_with("Name:")) << *status;
  EXPECT_NE(status->find("VmRSS"), std::string::npos);
}

TEST_F(FsTest, ReadUnlessSameAnswersNothingOnlyForTheKnownBytes) {
  // Larger than the slices it is compared in, with a change near the end of the last one.
  std::string known(200'001, 'x');
  for (std::size_t i = 0; i < known.size(); i += 991) known[i] = static_cast<char>('a' + i % 26);
  std::string late = known;
  late[known.size() - 2] = '!';
  std::string early = known;
  early[3] = '!';
  const std::string cases[] = {
      known,                                       // the same
      late,                                        // the same size, changed in its last slice
      early,                                       // changed in its first
      known + "y",                                 // grown by a byte
      known.substr(0, known.size() - 1),           // shrunk by a byte
      known.substr(0, 65'536),                     // ends on a slice's edge
      "",                                          // emptied
  };
  for (const std::string& file : cases) {
    put("doc", file);
    const auto r = fs::read_file_capped_unless_same(at("doc"), 1 << 20, known);
    ASSERT_TRUE(r) << r.error().text();
    if (file == known) {
      EXPECT_FALSE(*r);
    } else {
      ASSERT_TRUE(*r) << file.size();
      EXPECT_EQ(**r, file) << file.size();
    }
  }
  // An empty file known as empty is the same; the errors are the capped read's.
  put("empty", "");
  EXPECT_FALSE(fs::read_file_capped_unless_same(at("empty"), 0, "").value());
  put("doc", known + "y");
  EXPECT_EQ(fs::read_file_capped_unless_same(at("doc"), known.size(), known).error().kind, "FileTooLarge");
  EXPECT_TRUE(fs::read_file_capped_unless_same(at("missing"), 10, "").error().not_found());
  EXPECT_EQ(fs::read_file_capped_unless_same(dir_, 10, "").error().kind, "IsADirectory");
}

TEST_F(FsTest, ExclusiveCreateAndAppend) {
  ASSERT_TRUE(fs::create_new_file(at("m"), "one", true));
  const auto again = fs::create_new_file(at("m"), "two");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().already_exists());
  EXPECT_EQ(read("m"), "one");

  ASSERT_TRUE(fs::append_file(at("log"), "a\n"));
  ASSERT_TRUE(fs::append_file(at("log"), "b\n"));
  EXPECT_EQ(read("log"), "a\nb\n");
}

TEST_F(FsTest, ConcurrentAppendsKeepEveryLineWhole) {
#ifdef _WIN32
  // Windows appends through FILE_APPEND_DATA handles atomically; under Wine this would test Wine.
  CONTRACT_SKIP_ON_WINE(contract::WineGap::ConcurrentAppends);
#endif
  const std::string line_of[] = {std::string(300, 'a') + "\n", std::string(300, 'b') + "\n",
                                 std::string(300, 'c') + "\n", std::string(300, 'd') + "\n"};
  std::vector<base::JoinHandle> threads;
  for (const auto& line : line_of) {
    threads.push_back(base::spawn("appender", [&, line] {
                        for (int i = 0; i < 100; ++i) ASSERT_TRUE(fs::append_file(at("log"), line));
                      }).value());
  }
  for (auto& t : threads) EXPECT_TRUE(t.join());
  const std::string all = read("log");
  ASSERT_EQ(all.size(), 4u * 100 * 301);
  for (std::size_t i = 0; i < all.size(); i += 301) {
    const std::string line = all.substr(i, 301);
    EXPECT_EQ(line, std::string(300, line[0]) + "\n") << "at " << i;
  }
}

TEST_F(FsTest, RenameNoReplaceNeverReplaces) {
  put("a", "A");
  put("b", "B");
  const auto r = fs::rename_noreplace(at("a"), at("b"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().already_exists());
  EXPECT_EQ(read("a"), "A");
  EXPECT_EQ(read("b"), "B");

  ASSERT_TRUE(fs::rename_noreplace(at("a"), at("c")));
  EXPECT_FALSE(fs::exists(at("a")));
  EXPECT_EQ(read("c"), "A");
  EXPECT_TRUE(fs::rename_noreplace(at("gone"), at("d")).error().not_found());

  ASSERT_TRUE(fs::rename_replace(at("c"), at("b")));
  EXPECT_EQ(read("b"), "A");
}

TEST_F(FsTest, CopyGoesThroughATemporary) {
  put("src", "payload");
  put("dst", "old");
  EXPECT_EQ(fs::copy_file(at("src"), at("dst")).value(), 7u);
  EXPECT_EQ(read("dst"), "payload");
  EXPECT_TRUE(fs::copy_file(at("missing"), at("dst")).error().not_found());
  EXPECT_EQ(read("dst"), "payload");
  EXPECT_EQ(names(), (std::vector<std::string>{"dst", "src"}));
}

TEST_F(FsTest, FoldersMetadataAndListing) {
  ASSERT_TRUE(fs::create_dir_all(at("x/y/z")));
  ASSERT_TRUE(fs::create_dir_all(at("x/y/z")));  // existing: success
  put("x/file", "12345");
  EXPECT_FALSE(fs::create_dir_all(at("x/file/sub")));
  EXPECT_TRUE(fs::is_dir(at("x/y")));
  EXPECT_TRUE(fs::is_file(at("x/file")));
  EXPECT_FALSE(fs::is_file(at("x/y")));
  const auto m = fs::metadata(at("x/file")).value();
  EXPECT_EQ(m.length, 5u);
  EXPECT_GT(m.modified_unix_ms, 1'600'000'000'000);

#ifndef _WIN32
  // A name that is not UTF-8 is listed with U+FFFD. (Its Windows counterpart, a lone surrogate, cannot be
  // made under Wine, whose names are UTF-8 underneath; its conversion is checked with the non-ASCII names.)
  put("x/bad\xff", "");
#endif
  const auto entries = fs::list_dir(at("x")).value();
  std::vector<std::string> listed;
  for (const auto& e : entries) listed.push_back(e.name);
  std::sort(listed.begin(), listed.end());
#ifdef _WIN32
  EXPECT_EQ(listed, (std::vector<std::string>{"file", "y"}));
#else
  EXPECT_EQ(listed, (std::vector<std::string>{"bad\xEF\xBF\xBD", "file", "y"}));
#endif
  EXPECT_TRUE(fs::list_dir(at("nope")).error().not_found());

  ASSERT_TRUE(fs::remove_file(at("x/file")));
  EXPECT_TRUE(fs::remove_file(at("x/file")).error().not_found());
}

// ---- document writes ----

TEST_F(FsTest, DocumentWriteKeepsThePreviousDocumentAsBackup) {
  for (const BackupMode mode : {BackupMode::RenameViaTemp, BackupMode::Copy}) {
    const fs::Path doc = at(mode == BackupMode::Copy ? "copy.json" : "rename.json");
    const fs::WriteOptions opts{.backup = mode};
    ASSERT_TRUE(fs::write_document(doc, "v1", opts));
    EXPECT_FALSE(fs::exists(fs::backup_path_for(doc)));  // nothing to keep yet
    ASSERT_TRUE(fs::write_document(doc, "v2", opts));
    ASSERT_TRUE(fs::write_document(doc, "v3", opts));
    EXPECT_EQ(fs::read_file(doc).value(), "v3");
    EXPECT_EQ(fs::read_file(fs::backup_path_for(doc)).value(), "v2");
  }
  ASSERT_TRUE(fs::write_document(at("plain.json"), "p1"));
  ASSERT_TRUE(fs::write_document(at("plain.json"), "p2"));
  EXPECT_EQ(names(), (std::vector<std::string>{"copy.json", "copy.json.bak", "plain.json", "rename.json",
                                               "rename.json.bak"}));
}

// A rename that fails after the backup step moved the previous document aside puts it back through a
// temporary with this process's id in its name: one left over (by a killed process that had the same id) is
// replaced, not a reason to leave the document missing.
TEST_F(FsTest, AFailedRenamePutsThePreviousDocumentBackOverALeftOverTemporary) {
  put("doc", "v1");
  put("doc.bak", "v0");
  const fs::Path leftover = fs::temp_path_for(fs::backup_path_for(doc_path()));
  ASSERT_TRUE(fs::write_file(leftover, "stale"));
  fs::fail_next_write_for_testing(WriteStep::Rename);
  ASSERT_FALSE(fs::write_document(doc_path(), "v2", {.backup = BackupMode::RenameViaTemp}));
  EXPECT_EQ(read("doc"), "v1");
  EXPECT_EQ(read("doc.bak"), "v1");
  EXPECT_EQ(names(), (std::vector<std::string>{"doc", "doc.bak"}));
}

TEST_F(FsTest, WriteFailingAtAnyStepLeavesTheOldDocumentAndNoTemporary) {
  const WriteStep steps[] = {WriteStep::CreateTemp, WriteStep::WriteTemp, WriteStep::FlushTemp,
                             WriteStep::CloseTemp,  WriteStep::Backup,    WriteStep::Rename};
  for (const BackupMode mode : {BackupMode::None, BackupMode::RenameViaTemp, BackupMode::Copy}) {
    for (const WriteStep step : steps) {
      SCOPED_TRACE(std::string(fs::write_step_name(step)) + " mode " + std::to_string(static_cast<int>(mode)));
      std::filesystem::remove_all(dir_);
      std::filesystem::create_directory(dir_);
      put("doc", "old");
      if (mode != BackupMode::None) put("doc.bak", "older");

      fs::fail_next_write_for_testing(step);
      const auto r = fs::write_document(at("doc"), "new", {.backup = mode});
      if (step == WriteStep::Backup && mode == BackupMode::None) {
        ASSERT_TRUE(r);  // no backup step: the write goes through, and the injection stays armed
        EXPECT_EQ(read("doc"), "new");
        fs::fail_next_write_for_testing(std::nullopt);
        continue;
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().step, step);
      EXPECT_EQ(r.error().text(), std::string(fs::write_step_name(step)) + ": injected failure (os error 5)");
      EXPECT_EQ(read("doc"), "old");
      const auto back = fs::read_with_backup(at("doc"), 100, {}).value();
      EXPECT_EQ(back.bytes, "old");
      if (mode == BackupMode::None) {
        EXPECT_EQ(names(), std::vector<std::string>{"doc"});
      } else {
        EXPECT_EQ(names(), (std::vector<std::string>{"doc", "doc.bak"}));
        EXPECT_EQ(read("doc.bak"), step == WriteStep::Rename ? "old" : "older");
        // The document and its backup are files of their own: damage to one in place spares the other.
        std::filesystem::resize_file(at("doc"), 1);
        EXPECT_EQ(read("doc.bak"), step == WriteStep::Rename ? "old" : "older");
      }
      // The injection fired once: the next write succeeds.
      ASSERT_TRUE(fs::write_document(at("doc"), "new", {.backup = mode}));
      EXPECT_EQ(read("doc"), "new");
    }
  }
}

#ifndef _WIN32
// A writer killed at any step, then the document damaged in place (cut short, same file) before the next
// start: the damage never reaches the backup. Killed at the rename, after the backup step moved the previous
// document aside, the start's sweep puts that document back as a file of its own, so the last acknowledged
// version reads back; killed earlier, the document was whole and the backup the version before it.
TEST_F(FsTest, NoStepOfAKilledWriteLeavesTheDocumentAndItsBackupAsOneFile) {
  const auto whole = [](std::string_view s) { return s.ends_with("!"); };
  for (const BackupMode mode : {BackupMode::RenameViaTemp, BackupMode::Copy}) {
    for (const WriteStep step : {WriteStep::CreateTemp, WriteStep::WriteTemp, WriteStep::FlushTemp,
                                 WriteStep::CloseTemp, WriteStep::VerifyTemp, WriteStep::Backup, WriteStep::Rename}) {
      SCOPED_TRACE(std::string(fs::write_step_name(step)) + " mode " + std::to_string(static_cast<int>(mode)));
      std::filesystem::remove_all(dir_);
      std::filesystem::create_directory(dir_);
      const fs::WriteOptions opts{.backup = mode, .verify = true};
      ASSERT_TRUE(fs::write_document(doc_path(), "zero!", opts));
      ASSERT_TRUE(fs::write_document(doc_path(), "one!", opts));

      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        fs::inject_write_for_testing(fs::WriteInjection{.step = step, .kill = true});
        (void)fs::write_document(doc_path(), "two!", opts);
        ::_exit(0);  // not cut
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer was not killed";

      const std::string backup = read("doc.bak");
      if (std::filesystem::exists(doc_path())) std::filesystem::resize_file(doc_path(), 2);
      EXPECT_EQ(read("doc.bak"), backup) << "one file under two names";
      fs::remove_stale_temporaries(dir_);  // the next start
      EXPECT_EQ(names(), (std::vector<std::string>{"doc", "doc.bak"}));
      EXPECT_EQ(fs::read_with_backup(doc_path(), 100, whole).value().bytes, step == WriteStep::Rename ? "one!" : "zero!");
      std::filesystem::resize_file(doc_path(), 1);
      EXPECT_EQ(read("doc.bak"), backup);
    }
  }
}
#endif

// The previous document becomes the backup only when its reader would use it: a damaged one never pushes
// the last good copy out, even when the write then fails at its rename (both names would hold the damage).
TEST_F(FsTest, APreviousDocumentItsReaderRefusesNeverReplacesTheBackup) {
  const auto reader_uses = [](const fs::Path& p) { return fs::read_file(p).value_or("").starts_with("good"); };
  for (const BackupMode mode : {BackupMode::RenameViaTemp, BackupMode::Copy}) {
    for (const bool cut : {false, true}) {
      SCOPED_TRACE(std::string(cut ? "cut at rename" : "whole") + " mode " + std::to_string(static_cast<int>(mode)));
      std::filesystem::remove_all(dir_);
      std::filesystem::create_directory(dir_);
      fs::WriteOptions opts{.backup = mode};
      opts.reader_uses = reader_uses;
      put("doc", "good 1");
      ASSERT_TRUE(fs::write_document(doc_path(), "good 2", opts));
      EXPECT_FALSE(fs::write_document(doc_path(), "good 2", opts)->previous_refused);
      EXPECT_EQ(read("doc.bak"), "good 2");
      put("doc", "dam");
      if (cut) fs::fail_next_write_for_testing(WriteStep::Rename);
      const auto r = fs::write_document(doc_path(), "good 3", opts);
      EXPECT_EQ(r.has_value(), !cut);
      if (r) {
        EXPECT_TRUE(r->previous_refused);
      }
      EXPECT_EQ(read("doc"), cut ? "dam" : "good 3");
      EXPECT_EQ(read("doc.bak"), "good 2");
      EXPECT_EQ(names(), (std::vector<std::string>{"doc", "doc.bak"}));
    }
  }
}

// The caller's work during the flush sees the new bytes in the temporary and the document still as it was;
// a write that fails before the bytes are written never runs it.
TEST_F(FsTest, WorkWhileFlushingRunsBetweenTheWriteAndTheRename) {
  put("doc", "old");
  int runs = 0;
  fs::WriteOptions opts{.backup = BackupMode::RenameViaTemp};
  opts.while_flushing = [&] {
    ++runs;
    EXPECT_EQ(fs::read_file(fs::temp_path_for(doc_path())).value_or(""), "new");
    EXPECT_EQ(read("doc"), "old");
  };
  ASSERT_TRUE(fs::write_document(doc_path(), "new", opts));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(read("doc"), "new");
  EXPECT_EQ(read("doc.bak"), "old");

  for (const WriteStep step : {WriteStep::CreateTemp, WriteStep::WriteTemp}) {
    fs::fail_next_write_for_testing(step);
    EXPECT_FALSE(fs::write_document(doc_path(), "newer", opts));
  }
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(read("doc"), "new");
}

TEST_F(FsTest, OptionalBackupFailureIsAWarning) {
  put("doc", "old");
  fs::fail_next_write_for_testing(WriteStep::Backup, {"StorageFull", 28, "No space left on device"});
  const auto r = fs::write_document(at("doc"), "new", {.backup = BackupMode::Copy, .backup_required = false});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->backup_warning.has_value());
  EXPECT_EQ(r->backup_warning->kind, "StorageFull");
  EXPECT_EQ(read("doc"), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"doc"});
}

TEST_F(FsTest, NoReplaceWriteRefusesAnExistingDocument) {
  ASSERT_TRUE(fs::write_document(at("slice"), "first", {.no_replace = true}));
  const auto r = fs::write_document(at("slice"), "second", {.no_replace = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, WriteStep::Rename);
  EXPECT_TRUE(r.error().io.already_exists());
  EXPECT_EQ(read("slice"), "first");
  EXPECT_EQ(names(), std::vector<std::string>{"slice"});
}

TEST_F(FsTest, TemporaryLeftByAKilledProcessDoesNotBlockWrites) {
  const fs::Path doc = at("doc");
  EXPECT_EQ(fs::temp_path_for(doc), at("doc." + own_pid() + ".tmp"));
  put("doc", "old");
  put("doc." + own_pid() + ".tmp", "half-writ");
  ASSERT_TRUE(fs::write_document(doc, "new"));
  EXPECT_EQ(read("doc"), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"doc"});
}

#ifndef _WIN32
// Temporaries of killed writers: removed when their process is gone, kept while it lives; names that are
// not "<document>.<pid>.tmp" are never touched.
TEST_F(FsTest, TemporariesOfGoneProcessesAreRemoved) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string gone = std::to_string(child);
  const std::string live = std::to_string(::getppid());

  for (const std::string& name : std::vector<std::string>{"doc." + gone + ".tmp", "doc.bak." + gone + ".tmp", "doc." + live + ".tmp",
                                 "other." + gone + ".tmp", "notes.txt", "x.tmp", "doc.12ab.tmp", ".1.tmp"}) {
    put(name, "half");
  }
  put("doc", "old");
  ASSERT_TRUE(fs::write_document(doc_path(), "new", {.backup = BackupMode::Copy}));
  std::vector<std::string> kept{".1.tmp",    "doc",   "doc." + live + ".tmp", "doc.12ab.tmp", "doc.bak",
                                "notes.txt", "x.tmp", "other." + gone + ".tmp"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names(), kept);

  // Writers that stamp their temporaries "<unix ms>-<pid>-<counter>" (the custom-fish files) are known by
  // the id inside the stamp.
  const std::vector<std::string> stamped_gone = {"pond.v1.1700000000000-" + gone + "-3.tmp",
                                                 "pond.v1.1700000000000-" + gone + "-4.bak.tmp"};
  const std::vector<std::string> stamped_kept = {"pond.v1.1700000000000-" + live + "-5.tmp",
                                                 "pond.v1.17a0-" + gone + "-1.tmp", "pond.v1.1700-" + gone + ".bak.tmp",
                                                 "pond.v1.1-" + gone + "-2-3.tmp", "pond.v1.bak.tmp"};
  for (const auto& name : stamped_gone) put(name, "half");
  for (const auto& name : stamped_kept) {
    put(name, "half");
    kept.push_back(name);
  }
  std::sort(kept.begin(), kept.end());

  EXPECT_EQ(fs::remove_stale_temporaries(dir_), 3u);
  std::erase(kept, "other." + gone + ".tmp");
  EXPECT_EQ(names(), kept);
}

// A killed writer that nobody has reaped yet (its parent died with it) still has its process id, but it
// never writes again: its temporary goes.
TEST_F(FsTest, TemporaryOfAnEndedUnreapedProcessIsRemoved) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);  // ended, not reaped
  put("doc." + std::to_string(child) + ".tmp", "half");
  EXPECT_EQ(fs::remove_stale_temporaries(dir_), 1u);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_EQ(names(), std::vector<std::string>());
}
#endif

// A user's profile folder often has a non-ASCII name: a path made from UTF-8 text is written, listed and
// turned back into the same text (on Windows that is UTF-16 underneath, never the ANSI code page).
TEST_F(FsTest, NonAsciiNamesRoundTripThroughText) {
  const std::string folder = "Zo\xC3\xAB \xE6\xB1\xA0\xE5\xA1\x98";  // "Zoë 池塘"
  const std::string file = "\xE9\xB1\xBC.json";                       // "鱼.json"
  const fs::Path dir = dir_ / fs::path_from_utf8(folder);
  ASSERT_TRUE(fs::create_dir_all(dir));
  const fs::Path doc = dir / fs::path_from_utf8(file);
  ASSERT_TRUE(fs::write_document(doc, "one", {.backup = BackupMode::RenameViaTemp}));
  ASSERT_TRUE(fs::write_document(doc, "two", {.backup = BackupMode::RenameViaTemp}));
  EXPECT_EQ(fs::read_with_backup(doc, 16, {}).value().bytes, "two");
  EXPECT_EQ(fs::read_file(fs::backup_path_for(doc)).value(), "one");

  std::vector<std::string> listed;
  const auto entries = fs::list_dir(dir).value();
  for (const auto& e : entries) {
    listed.push_back(e.name);
    EXPECT_EQ(fs::path_utf8(e.path.filename()), e.name);
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{file, file + ".bak"}));
  EXPECT_EQ(fs::path_utf8(doc.parent_path().filename()), folder);
  EXPECT_EQ(fs::path_from_utf8(fs::path_utf8(doc)), doc);
#ifdef _WIN32
  // A lone surrogate has no UTF-8 form: it is written as U+FFFD instead of failing.
  EXPECT_EQ(fs::path_utf8(fs::Path(L"a\xD800" L"b")), "a\xEF\xBF\xBD" "b");
#endif
}

TEST_F(FsTest, ConcurrentWritesOfOneDocumentNeverMix) {
  std::vector<base::JoinHandle> threads;
  for (char c : {'a', 'b', 'c', 'd'}) {
    threads.push_back(base::spawn("writer", [this, c] {
                        for (int i = 0; i < 25; ++i) {
                          const auto r = fs::write_document(at("doc"), std::string(5000, c), {.backup = BackupMode::Copy});
                          ASSERT_TRUE(r) << r.error().text();
                        }
                      }).value());
  }
  for (auto& t : threads) EXPECT_TRUE(t.join());
  for (const char* name : {"doc", "doc.bak"}) {
    const std::string s = read(name);
    ASSERT_EQ(s.size(), 5000u);
    EXPECT_EQ(s, std::string(5000, s[0])) << name;
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"doc", "doc.bak"}));
}

TEST_F(FsTest, ReadWithBackupFallsBack) {
  const auto valid = [](std::string_view s) { return s.starts_with("ok"); };
  struct Case {
    const char* label;
    std::optional<std::string> main, bak;
    std::optional<std::string> want;  // nullopt: an error
    bool from_backup;
    const char* main_error;  // kind of main_error, or of the error when want is nullopt
  };
  const Case cases[] = {
      {"main good", "ok-main", "ok-bak", "ok-main", false, ""},
      {"main missing", std::nullopt, "ok-bak", "ok-bak", true, "NotFound"},
      {"main damaged", "garbage", "ok-bak", "ok-bak", true, ""},
      {"main too large", "ok" + std::string(100, 'x'), "ok-bak", "ok-bak", true, "FileTooLarge"},
      {"both missing", std::nullopt, std::nullopt, std::nullopt, false, "NotFound"},
      {"main missing, backup damaged", std::nullopt, "garbage", std::nullopt, false, "NotFound"},
      {"main damaged, no backup", "garbage", std::nullopt, std::nullopt, false, "InvalidData"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(at("doc"));
    std::filesystem::remove(at("doc.bak"));
    if (c.main) put("doc", *c.main);
    if (c.bak) put("doc.bak", *c.bak);
    const auto r = fs::read_with_backup(at("doc"), 50, valid);
    if (!c.want) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, c.main_error);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bytes, *c.want);
    EXPECT_EQ(r->from_backup, c.from_backup);
    EXPECT_EQ(r->main_error ? r->main_error->kind : "", c.main_error);
  }
}

}  // namespace

namespace {

// Gives the file a modification time 10 s back, as if it had been written then.
void settle(const fs::Path& path) {
  std::error_code ec;
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(10), ec);
  ASSERT_FALSE(ec) << ec.message();
}

// A poll's read: a settled file that did not change costs a stat; any change is read, and a file written
// moments ago is read at every poll (a rewrite in place within one tick of the file clock keeps its times).
TEST_F(FsTest, ChangedFileIsReadAgainOnlyAfterAChange) {
  fs::ChangedFileCache cache;
  const auto poll = [&] {
    auto r = fs::read_file_capped_if_changed(cache, doc_path(), 16);
    return r ? *r : "<" + r.error().kind + ">";
  };
  EXPECT_EQ(poll(), "<NotFound>");
  ASSERT_TRUE(fs::write_document(doc_path(), "one"));
  settle(doc_path());
  EXPECT_EQ(poll(), "one");
  EXPECT_EQ(poll(), "one");
  EXPECT_EQ(cache.reads, 1u);

  put("doc", "two");  // in place, the same size
  EXPECT_EQ(poll(), "two");
  put("doc", "six");
  EXPECT_EQ(poll(), "six");
  EXPECT_EQ(cache.reads, 3u);
  settle(doc_path());
  EXPECT_EQ(poll(), "six");
  EXPECT_EQ(poll(), "six");
  EXPECT_EQ(cache.reads, 4u);

  ASSERT_TRUE(fs::append_file(doc_path(), "!"));
  settle(doc_path());
  EXPECT_EQ(poll(), "six!");
  ASSERT_TRUE(fs::remove_file(doc_path()));
  EXPECT_EQ(poll(), "<NotFound>");
  ASSERT_TRUE(fs::write_document(doc_path(), std::string(20, 'x')));
  settle(doc_path());
  EXPECT_EQ(poll(), "<FileTooLarge>");
  EXPECT_EQ(poll(), "<FileTooLarge>");
  EXPECT_EQ(cache.reads, 7u);
}

}  // namespace

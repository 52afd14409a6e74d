// A profile of its own per test (USERPROFILE, English texts) and one public desktop per test process
// (the shell keeps the first one it resolves), with small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "organizer/file_moves.h"
#include "organizer/restore.h"
#include "platform/env.h"
#include "platform/sim/control.h"

namespace orgtest {

namespace stdfs = std::filesystem;

// Depends only on the process id, so every test in the process shares this folder, while profile_
// below also adds the test name.
inline stdfs::path public_root() {
  return stdfs::temp_directory_path() / ("yib-org-public-" + std::to_string(::getpid()));
}

// Reads the bytes unchanged; a file that cannot be opened yields an empty string rather than an
// error.
inline std::string read_text(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates missing parent folders first, so tests can write straight into deep paths; an existing
// file is truncated and replaced.
inline void write_text(const stdfs::path& p, std::string_view text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class OrganizerTest : public ::testing::Test {
 protected:
  // Each test starts by clearing what an earlier one may have left: a leftover profile of the same
  // name, the simulated platform state, any elevated move hook and the restore lock.
  void SetUp() override {
    stdfs::create_directories(public_root() / "Desktop");
    platform::env::set("PUBLIC", public_root().string());
    // The pid plus the test name gives each test its own profile, so records and data folders
    // never mix between tests.
    profile_ = stdfs::temp_directory_path() / ("yib-org-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(profile_);
    stdfs::create_directories(profile_ / "Desktop");  // a profile has its desktop
    platform::env::set("USERPROFILE", profile_.string());
    platform::env::set("YIB_LANG", "en");
    platform::sim::reset();
    organizer::set_elevated_move(nullptr);
    organizer::reset_restore_lock_for_testing();
  }
  void TearDown() override {
    organizer::set_elevated_move(nullptr);
    stdfs::remove_all(profile_);
    // Only the public Desktop is removed; its parent folder stays, and the next SetUp recreates
    // the Desktop.
    stdfs::remove_all(public_root() / "Desktop");
    platform::env::remove("YIB_LANG");
  }
  stdfs::path data() const { return profile_ / ".quillmere"; }
  stdfs::path records() const { return data() / "organizer-files.json"; }
  stdfs::path recovery() const { return data() / "organizer-recovery.json"; }
  stdfs::path pub_desktop() const { return public_root() / "Desktop"; }
  void write_records(std::string_view text) const { write_text(records(), text); }
  // A record object as the organizer wrote it.
  static std::string rec(const stdfs::path& origin, const stdfs::path& stored, std::string_view item = "{}") {
    return "{\"origin\":\"" + origin.string() + "\",\"stored\":\"" + stored.string() + "\",\"item\":" +
           std::string(item) + ",\"previous\":null}";
  }
  stdfs::path profile_;
};

}  // namespace orgtest

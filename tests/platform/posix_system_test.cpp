/*
 * Checks how the POSIX system layer answers Windows-style questions from environment variables:
 * known folders from USERPROFILE, PUBLIC and APPDATA, the temp folder, a user SID string and the
 * UI language id. EnvCase clears the full set of variables these calls read before setting the
 * ones a case names, so each case starts from the same blank environment. ProfileFolder gives the
 * known-folder test a real directory tree under /tmp, since a folder must exist to be returned.
 */
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/system.h"

namespace env = platform::env;
namespace system_ = platform::system;

namespace {

// Sets the variables of one case and removes every other one the calls read.
class EnvCase {
 public:
  // Names a case sets are removed first as well, so a value left by an earlier case cannot leak
  // in.
  EnvCase(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const char* name : {"USERPROFILE", "PUBLIC", "APPDATA", "TMP", "TEMP", "YIB_SIM_UI_LANGID", "LC_ALL",
                             "LC_MESSAGES", "LANG"}) {
      env::remove(name);
    }
    for (const auto& [name, value] : vars) env::set(name, value);
  }
};

class ProfileFolder {
 public:
  ProfileFolder() {
    char templ[] = "/tmp/qmp-XXXXXX";
    // mkdtemp fills in the XXXXXX of templ and creates the folder; the path is copied into root_.
    root_ = ::mkdtemp(templ);
  }
  ~ProfileFolder() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::filesystem::path make(const std::string& rel) const {
    std::filesystem::create_directories(root_ / rel);
    return root_ / rel;
  }
  // An empty rel gives the root itself, used as the PUBLIC folder in the third case below.
  std::string text(const std::string& rel = "") const { return (rel.empty() ? root_ : root_ / rel).string(); }

 private:
  std::filesystem::path root_;
};

}  // namespace

TEST(PosixSystem, KnownFoldersFollowTheProfileAndMustExist) {
  ProfileFolder p;
  const auto desktop = p.make("ann/Desktop");
  const auto roaming = p.make("ann/AppData/Roaming");
  const auto public_desktop = p.make("Public/Desktop");
  const auto appdata = p.make("elsewhere");
  using KF = system_::KnownFolder;

  {
    EnvCase c{{"USERPROFILE", p.text("ann").c_str()}, {"PUBLIC", p.text("Public").c_str()}};
    // Desktop and RoamingAppData are found under USERPROFILE, PublicDesktop under PUBLIC.
    EXPECT_EQ(system_::known_folder(KF::Desktop).value_or(""), desktop);
    EXPECT_EQ(system_::known_folder(KF::PublicDesktop).value_or(""), public_desktop);
    EXPECT_EQ(system_::known_folder(KF::RoamingAppData).value_or(""), roaming);
  }
  {
    EnvCase c{{"USERPROFILE", p.text("ann").c_str()}, {"APPDATA", p.text("elsewhere").c_str()}};
    // A set APPDATA takes precedence over the profile's AppData/Roaming.
    EXPECT_EQ(system_::known_folder(KF::RoamingAppData).value_or(""), appdata);
    auto no_public = system_::known_folder(KF::PublicDesktop);
    ASSERT_FALSE(no_public.has_value());
    EXPECT_EQ(no_public.error().code, system_::kHrFileNotFound);
  }
  {
    // An empty variable, and a profile without the folder, fail alike.
    EnvCase c{{"USERPROFILE", ""}, {"PUBLIC", p.text().c_str()}};
    // The root holds Public/Desktop but no Desktop of its own, so PublicDesktop fails just as the
    // empty profile does.
    EXPECT_FALSE(system_::known_folder(KF::Desktop).has_value());
    EXPECT_FALSE(system_::known_folder(KF::RoamingAppData).has_value());
    EXPECT_FALSE(system_::known_folder(KF::PublicDesktop).has_value());
  }
}

TEST(PosixSystem, TempFolderOrder) {
  struct Case {
    const char* tmp;
    const char* temp;
    const char* profile;
    const char* expected;
  };
  const Case cases[] = {
      {"/t/tmp", "/t/temp", "/t/profile", "/t/tmp"},
      {"", "/t/temp", "/t/profile", "/t/temp"},
      {nullptr, nullptr, "/t/profile", "/t/profile"},
      {nullptr, nullptr, nullptr, "/tmp"},
  };
  for (const Case& k : cases) {
    EnvCase c{};
    if (k.tmp) env::set("TMP", k.tmp);
    if (k.temp) env::set("TEMP", k.temp);
    if (k.profile) env::set("USERPROFILE", k.profile);
    // Order: a non-empty TMP, then TEMP, then USERPROFILE, then /tmp; the second case shows an
    // empty TMP is passed over.
    EXPECT_EQ(system_::temp_dir(), k.expected);
  }
}

TEST(PosixSystem, SidIsAStableUserSidString) {
  auto sid = system_::user_sid_string();
  ASSERT_TRUE(sid.has_value());
  // The form an SID check accepts: "S-1-" and digit runs between dashes.
  EXPECT_TRUE(std::regex_match(*sid, std::regex("S-1-5-21-[0-9]+-[0-9]+-[0-9]+-[0-9]+"))) << *sid;
  // The last part is the effective uid, and a second call gives the same string.
  EXPECT_TRUE(sid->ends_with("-" + std::to_string(::geteuid())));
  EXPECT_EQ(system_::user_sid_string().value_or(""), *sid);
}

TEST(PosixSystem, UiLanguageFromOverrideThenLocale) {
  struct Case {
    std::initializer_list<std::pair<const char*, const char*>> vars;
    std::uint16_t expected;
  };
  const Case cases[] = {
      {{{"YIB_SIM_UI_LANGID", "0x0404"}, {"LANG", "en_US.UTF-8"}}, 0x0404},
      {{{"YIB_SIM_UI_LANGID", "1041"}}, 0x0411},
      {{{"YIB_SIM_UI_LANGID", "zh"}, {"LANG", "zh_CN.UTF-8"}}, 0x0804},  // not a number: ignored
      {{{"YIB_SIM_UI_LANGID", "0x10000"}}, 0x0409},
      {{{"LANG", "zh_TW.UTF-8"}}, 0x0804},
      {{{"LC_ALL", "en_GB.UTF-8"}, {"LANG", "zh_CN.UTF-8"}}, 0x0409},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "zh_CN"}, {"LANG", "C"}}, 0x0804},
      {{{"LANG", "C"}}, 0x0409},
      {{}, 0x0409},
  };
  // 1041 decimal is 0x0411; 0x10000 does not fit in 16 bits and is passed over; LC_ALL beats LANG;
  // an empty LC_ALL falls through to LC_MESSAGES; zh_TW gives the same id as zh_CN; "C" or no
  // variable gives 0x0409.
  for (const Case& k : cases) {
    EnvCase c(k.vars);
    EXPECT_EQ(system_::user_default_ui_language(), k.expected);
  }
}

/*
 * Checks how the data folder is derived from USERPROFILE, and how it falls back to the roaming
 * app-data known folder. It also covers how the folder is created, how the host context can be set
 * only once, and how the public desktop falls back to PUBLIC and is then kept.
 */
#include <gtest/gtest.h>

#include "core/data_dir.h"
#include "core/host_facts.h"
#include "core_fixture.h"

namespace app_test {
namespace {

using DataDir = CoreTest;

// Rows run in order in one process. Each row sets or removes USERPROFILE, then checks both lookups
// against it, so a changed value must take effect at once.
TEST_F(DataDir, ProfileValuesTable) {
  struct Case {
    std::optional<std::string> profile;  // nullopt: unset
    std::string data_dir;                // the folder, or the error text
    bool data_ok;
    bool user_ok;
  };
  const Case cases[] = {
      {"/home/ann", "/home/ann/.quillmere", true, true},
      {"/home/ann/", "/home/ann/.quillmere", true, true},  // no doubled separator
      {"/home/bob", "/home/bob/.quillmere", true, true},   // a changed value is seen at once
      {"/home/ann", "/home/ann/.quillmere", true, true},
      {std::nullopt, "拿不到 USERPROFILE", false, false},
      {std::string("/home/\xff"), "拿不到 USERPROFILE", false, false},
      {"", "USERPROFILE 是空的", false, false},
      // Relative values (blanks are not trimmed) would put documents into the current folder.
      {"   ", "USERPROFILE 不是绝对路径", false, false},
      {"ann", "USERPROFILE 不是绝对路径", false, false},
  };
  for (const Case& c : cases) {
    const std::string label = c.profile.value_or("<unset>");
    if (c.profile) {
      platform::env::set("USERPROFILE", *c.profile);
    } else {
      platform::env::remove("USERPROFILE");
    }
    auto data = app::data_dir();
    ASSERT_EQ(data.has_value(), c.data_ok) << label;
    // On failure the error text itself is compared, so an unset value and a non-UTF-8 value share
    // one message, while an empty value has its own.
    EXPECT_EQ(c.data_ok ? data->string() : data.error(), c.data_dir) << label;
    auto user = app::user_data_dir();
    ASSERT_EQ(user.has_value(), c.user_ok) << label;
    if (c.user_ok) {
      // On success user_data_dir equals data_dir; on failure it gives one generic message.
      EXPECT_EQ(*user, *data) << label;
    } else {
      EXPECT_EQ(user.error(), "User data directory unavailable") << label;
    }
  }
}

// With a valid profile, the lookup uses it and creates nothing. With an empty profile, it falls
// back to a folder under roaming app data. A desktop lookup that fails leaves the desktop unset
// but still succeeds. A failed roaming lookup fails both resolve_data_dirs and ensure_data_dir
// with the same prefixed text.
TEST_F(DataDir, ResolveFallsBackToThePerAppFolderAndNeverCreates) {
  const fs::path roaming = root_ / "roaming";
  app::set_known_folder_for_testing(app::KnownFolder::RoamingAppData, roaming);
  app::set_known_folder_for_testing(app::KnownFolder::Desktop, root_ / "desk");

  auto dirs = app::resolve_data_dirs();
  ASSERT_TRUE(dirs.has_value());
  EXPECT_EQ(dirs->data_dir, data());
  EXPECT_EQ(dirs->desktop_dir, root_ / "desk");
  EXPECT_FALSE(fs::exists(data()));

  platform::env::set("USERPROFILE", "");
  app::set_known_folder_for_testing(app::KnownFolder::Desktop, base::err("SHGetKnownFolderPath: not found"));
  dirs = app::resolve_data_dirs();
  ASSERT_TRUE(dirs.has_value());
  EXPECT_EQ(dirs->data_dir, roaming / "com.tarnwick.wallpaper");
  EXPECT_FALSE(dirs->desktop_dir.has_value());  // a missing desktop never fails the lookup

  app::set_known_folder_for_testing(app::KnownFolder::RoamingAppData, base::err("SHGetKnownFolderPath: gone"));
  EXPECT_EQ(app::resolve_data_dirs().error(), "拿不到数据目录: SHGetKnownFolderPath: gone");
  EXPECT_EQ(app::ensure_data_dir().error(), "拿不到数据目录: SHGetKnownFolderPath: gone");

  // The fixture never resets known-folder overrides, so they are cleared here by hand.
  app::set_known_folder_for_testing(app::KnownFolder::RoamingAppData, std::nullopt);
  app::set_known_folder_for_testing(app::KnownFolder::Desktop, std::nullopt);
}

TEST_F(DataDir, EnsureDirCreatesParentsAndNamesThePathOnFailure) {
  auto made = app::ensure_data_dir();
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(*made, data());
  EXPECT_TRUE(fs::is_directory(data()));
  write_all(data() / "keep.txt", "x");
  // An existing folder counts as success, and its contents stay untouched.
  EXPECT_EQ(app::ensure_dir(data()), data());  // an existing folder is success and stays as it is
  EXPECT_EQ(read_all(data() / "keep.txt"), "x");

  // A path below a regular file cannot be created. The error names that path and includes the OS
  // error code in parentheses.
  const fs::path below_file = data() / "keep.txt" / "sub";
  auto failed = app::ensure_dir(below_file);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("建数据目录失败(" + below_file.string() + "): ")) << failed.error();
  EXPECT_TRUE(failed.error().ends_with(")")) << failed.error();
  EXPECT_NE(failed.error().find("(os error "), std::string::npos) << failed.error();
}

// The context and the public desktop are set once per process, so one case covers each whole life.
TEST_F(DataDir, HostContextIsSetOnce) {
  EXPECT_EQ(app::host_context().error(), "自托管宿主还没启动(拿不到数据目录)");
  // The second call is refused, and its values do not replace the first.
  ASSERT_TRUE(app::set_host_context(app::DataDirs{data(), std::nullopt}).has_value());
  auto second = app::set_host_context(app::DataDirs{root_ / "other", root_ / "desk"});
  EXPECT_EQ(second.error(), "宿主上下文已经设过(重复启动?)");
  auto ctx = app::host_context();
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(ctx->data_dir, data());
  EXPECT_FALSE(ctx->desktop_dir.has_value());
}

TEST_F(DataDir, PublicDesktopFallsBackToPublicAndIsKept) {
  app::set_known_folder_for_testing(app::KnownFolder::PublicDesktop, base::err("SHGetKnownFolderPath: failed"));
  platform::env::set("PUBLIC", (root_ / "Public").string());
  EXPECT_EQ(app::public_desktop_dir(), root_ / "Public" / "Desktop");
  platform::env::set("PUBLIC", "/elsewhere");
  app::set_known_folder_for_testing(app::KnownFolder::PublicDesktop, std::nullopt);
  // After PUBLIC changes and the override is cleared, the first answer is still returned, so the
  // value is kept.
  EXPECT_EQ(app::public_desktop_dir(), root_ / "Public" / "Desktop");
  platform::env::remove("PUBLIC");
}

}  // namespace
}  // namespace app_test

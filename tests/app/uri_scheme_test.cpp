/*
 * Tests two things: how the front-end page folder is chosen, and how requests on the program's own
 * URL scheme are answered from that folder. PageFolderTest gives each test a fresh temporary root
 * and clears the environment settings the code reads, so find_dist_dir_with sees only the inputs
 * it is given. SchemeTest adds a small dist folder of oddly named files and points YIB_DIST_DIR at
 * it, so serve_scheme_request serves from there. Log lines are caught through
 * set_echo_sink_for_testing, and the sink is reset before the captured vector goes out of scope.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/attach_log.h"
#include "app/page_folder.h"
#include "app/uri_scheme.h"
#include "platform/env.h"

namespace {

namespace stdfs = std::filesystem;

// Creates the missing parent folders first, so nested paths work, and writes in binary mode so the
// file holds exactly the given bytes; an existing file is overwritten.
void put(const stdfs::path& p, const std::string& bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

class PageFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs and different tests apart; remove_all
    // then clears anything a crashed earlier run left behind.
    root_ = stdfs::temp_directory_path() /
            ("yib-pages-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(root_);
    stdfs::create_directories(root_ / "app");
    // Every test starts without these variables, whatever the shell or an earlier test set.
    platform::env::remove("YIB_DIST_DIR");
    platform::env::remove("YIB_LANG");
  }
  void TearDown() override {
    // SchemeTest points this variable at a folder under root_, which is deleted on the next line.
    platform::env::remove("YIB_DIST_DIR");
    stdfs::remove_all(root_);
  }
  // Only the application folder is given, so the candidates are app/dist and then
  // app/resources/dist.
  app::DistSearchInputs inputs() const { return {std::nullopt, root_ / "app", std::nullopt}; }
  stdfs::path root_;
};

// A folder counts only if index.html sits directly inside it. The order of preference is a
// qualifying override, then app/dist, then app/resources/dist, and the error message lists the
// candidates in the order they were tried, joined by " / ".
TEST_F(PageFolderTest, CandidatesInOrderAndTheErrorListsEveryTriedFolder) {
  auto none = app::find_dist_dir_with(inputs());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "找不到前端 dist 目录(必须直接含 index.html);试过:" + (root_ / "app" / "dist").string() +
                              " / " + (root_ / "app" / "resources" / "dist").string());

  // index.html only in a subfolder does not qualify; the one under resources does.
  put(root_ / "app" / "dist" / "sub" / "index.html", "x");
  put(root_ / "app" / "resources" / "dist" / "index.html", "x");
  // app/dist exists but holds index.html only in sub/, so the search falls through to resources.
  EXPECT_EQ(app::find_dist_dir_with(inputs()).value(), root_ / "app" / "resources" / "dist");

  put(root_ / "app" / "dist" / "index.html", "x");
  EXPECT_EQ(app::find_dist_dir_with(inputs()).value(), root_ / "app" / "dist");

  // An override without index.html is passed over; one with it wins.
  auto in = inputs();
  in.override_dir = (root_ / "elsewhere").string();
  // The override has no index.html, so it is skipped rather than reported as an error.
  EXPECT_EQ(app::find_dist_dir_with(in).value(), root_ / "app" / "dist");
  put(root_ / "elsewhere" / "index.html", "x");
  EXPECT_EQ(app::find_dist_dir_with(in).value(), root_ / "elsewhere");

  // With no inputs there are no candidates, and the error ends right after its fixed prefix.
  auto no_empty = app::DistSearchInputs{std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(app::find_dist_dir_with(no_empty).error(), "找不到前端 dist 目录(必须直接含 index.html);试过:");
}

TEST_F(PageFolderTest, OutcomesAreLoggedOnlyWhenTheyChange) {
  std::vector<std::string> lines;
  app::set_echo_sink_for_testing([&](std::string_view l) { lines.emplace_back(l); });
  put(root_ / "app" / "dist" / "index.html", "x");
  // Three identical lookups produce a single log line: a repeated outcome is not logged again.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(app::find_dist_dir_with(inputs()).has_value());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[yib] [host] dist selected=" + (root_ / "app" / "dist").string() + " is_dir=true index=1\n");

  // The selection moves under "resources": the rejection and the new selection are logged once.
  stdfs::remove_all(root_ / "app" / "dist");
  put(root_ / "app" / "resources" / "dist" / "index.html", "x");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(app::find_dist_dir_with(inputs()).has_value());
  // The sink is reset before the assertions, so a failing ASSERT cannot leave the lambda holding a
  // reference to the destroyed vector.
  app::set_echo_sink_for_testing({});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "[yib] [host] dist candidate_rejected=" + (root_ / "app" / "dist").string() +
                          " is_dir=false index=0\n");
  EXPECT_EQ(lines[2], "[yib] [host] dist selected=" + (root_ / "app" / "resources" / "dist").string() +
                          " is_dir=true index=1\n");
}

// The fixture files cover an uppercase extension, a double extension, no extension, a name that is
// only an extension, and a literal "%20" in a name.
class SchemeTest : public PageFolderTest {
 protected:
  void SetUp() override {
    PageFolderTest::SetUp();
    dist_ = root_ / "dist";
    put(dist_ / "index.html", "<html>");
    put(dist_ / "assets" / "app.js", "js");
    put(dist_ / "IMG" / "LOGO.PNG", "png");
    put(dist_ / "archive.tar.gz", "gz");
    put(dist_ / "noext", "n");
    put(dist_ / ".html", "dot");
    put(dist_ / "my%20file.png", "pct");
    platform::env::set("YIB_DIST_DIR", dist_.string());
  }
  stdfs::path dist_;
};

TEST_F(SchemeTest, ServesFilesWithTheirTypes) {
  struct Case {
    const char* path;
    const char* type;
    const char* body;
  };
  // "", "/", "//" and "/?v=3" all give index.html, so the query is dropped and empty segments are
  // ignored. "archive.tar.gz" is typed by its last extension only. ".html" counts as having no
  // extension. The "%20" case is served from the file named literally my%20file.png, because no
  // file with a space exists.
  const Case cases[] = {
      {"/", "text/html; charset=utf-8", "<html>"},
      {"//", "text/html; charset=utf-8", "<html>"},
      {"", "text/html; charset=utf-8", "<html>"},
      {"/?v=3", "text/html; charset=utf-8", "<html>"},
      {"/assets//app.js", "text/javascript; charset=utf-8", "js"},
      {"/./assets/app.js", "text/javascript; charset=utf-8", "js"},
      {"/IMG/LOGO.PNG", "image/png", "png"},
      {"/archive.tar.gz", "application/octet-stream", "gz"},
      {"/noext", "application/octet-stream", "n"},
      {"/.html", "application/octet-stream", "dot"},
      {"/my%20file.png", "image/png", "pct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = app::serve_scheme_request(c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), c.type);
    EXPECT_EQ(r.header("cache-control"), "no-cache");
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(SchemeTest, ContentTypeTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.htm", "text/html; charset=utf-8"},       {"a.mjs", "text/javascript; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},        {"a.json", "application/json; charset=utf-8"},
      {"a.map", "application/json; charset=utf-8"}, {"a.txt", "text/plain; charset=utf-8"},
      {"a.log", "text/plain; charset=utf-8"},      {"a.md", "text/plain; charset=utf-8"},
      {"a.jpg", "image/jpeg"},                     {"a.JPEG", "image/jpeg"},
      {"a.gif", "image/gif"},                      {"a.webp", "image/webp"},
      {"a.svg", "image/svg+xml"},                  {"a.ico", "image/x-icon"},
      {"a.ttf", "font/ttf"},                       {"a.woff", "font/woff"},
      {"a.woff2", "font/woff2"},                   {"a.mp3", "audio/mpeg"},
      {"a.ogg", "audio/ogg"},                      {"a.wav", "audio/wav"},
      {"a.wasm", "application/wasm"},              {"a.exe", "application/octet-stream"},
  };
  // ".JPEG" checks that extensions match regardless of case; ".exe" checks the fallback type.
  for (const auto& [name, type] : cases) EXPECT_EQ(app::content_type_for(name), type) << name;
}

TEST_F(SchemeTest, RefusedAndMissingPaths) {
  stdfs::create_directories(root_ / "outside");
  put(root_ / "outside" / "secret.txt", "secret");
  // The link sits inside dist but points outside it, so "/link/secret.txt" looks harmless as text;
  // its 400 shows the check follows the link.
  stdfs::create_directory_symlink(root_ / "outside", dist_ / "link");
  struct Case {
    const char* path;
    int status;
  };
  // Dot-dot segments, backslashes, drive-like prefixes and device names (case-insensitive, even
  // with an extension) give 400. "%5C" is not decoded, so that path is simply missing and gives
  // 404. Folders give 404 too, with or without a trailing slash.
  const Case cases[] = {
      {"/a/../index.html", 400},  {"/a\\b", 400},          {"/c:/x", 400},
      {"/CON", 400},              {"/assets/nul.txt", 400}, {"/com1", 400},
      {"/link/secret.txt", 400},  {"/a%5C..%5Cb", 404},     {"/assets", 404},
      {"/assets/", 404},          {"/missing.js", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = app::serve_scheme_request(c.path);
    EXPECT_EQ(r.status, c.status);
    // Every error reply is plain text and carries no cache-control header at all.
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("cache-control"), "");
    if (c.status == 400) {
      EXPECT_EQ(r.body, "bad path");
    }
  }
  auto missing = app::serve_scheme_request("/missing.js");
  // The body names the path without its leading slash and ends with the OS error code; 2 is "no
  // such file".
  EXPECT_TRUE(missing.body.starts_with("404 missing.js: ")) << missing.body;
  EXPECT_TRUE(missing.body.ends_with("(os error 2)")) << missing.body;
}

// A request path reaches the log as one line whatever bytes it carries.
TEST_F(SchemeTest, RequestPathsAreEscapedInTheLog) {
  std::vector<std::string> lines;
  // Only lines about the scheme are kept, so other log output does not disturb the counts.
  app::set_echo_sink_for_testing([&](std::string_view l) {
    if (l.find("yib://") != std::string_view::npos) lines.emplace_back(l);
  });
  std::string forged = "/x\n[yib] forged\r\x1b[2J";
  forged += '\0';
  forged += "/../y";
  app::serve_scheme_request(forged);
  app::serve_scheme_request("/missing\n[yib] forged.js");
  app::set_echo_sink_for_testing({});
  ASSERT_EQ(lines.size(), 2u);
  // Worked example: the leading "/" is dropped and "\n" becomes a space, while "\r", ESC and NUL
  // become escape text, so the forged text cannot start a line of its own.
  EXPECT_EQ(lines[0], "[yib] error yib:// path_rejected x [yib] forged\\r\\u001b[2J\\u0000/../y\n");
  EXPECT_TRUE(lines[1].starts_with("[yib] error yib:// 404 missing [yib] forged.js kind=NotFound")) << lines[1];
  // The only newline in each line is the last character.
  for (const auto& l : lines) EXPECT_EQ(l.find('\n'), l.size() - 1) << l;
}

TEST_F(SchemeTest, MissingPageFolderAnswers500InTheUiLanguage) {
  stdfs::remove_all(dist_);
  platform::env::set("YIB_LANG", "en");
  // "/a/../x" would otherwise give 400; the 500 here shows the folder lookup runs first.
  auto en = app::serve_scheme_request("/a/../x");  // the folder test comes before the path check
  EXPECT_EQ(en.status, 500);
  // The body is the translated prefix, then the lookup error, then a newline and a translated
  // hint.
  EXPECT_TRUE(en.body.starts_with("Page directory unavailable: 找不到前端 dist 目录")) << en.body;
  EXPECT_TRUE(en.body.ends_with("\nPlease reinstall, or put the dist folder back next to the program."));
  platform::env::set("YIB_LANG", "zh");
  auto zh = app::serve_scheme_request("/");
  EXPECT_TRUE(zh.body.starts_with("页面目录不可用:")) << zh.body;
  EXPECT_TRUE(zh.body.ends_with("\n请重新安装,或把 dist 目录放回程序旁边。"));
  platform::env::remove("YIB_LANG");
}

}  // namespace

// The troubleshooting export: the file's items in their fixed order with their fallbacks, the two log
// tails, and the file on the desktop with its log line and the file explorer.
#include <gtest/gtest.h>

#include "platform/system.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "core/attach_log.h"
#include "base/clock.h"
#include "base/json.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sim/control.h"
#include "update/diagnostics_export.h"

namespace {

namespace stdfs = std::filesystem;
namespace reg = platform::registry;

// 2026-03-10 12:00:00.500 UTC.
constexpr std::int64_t kStartUnixMs = 1'773'144'000'500;
// The heading line every export begins with; the tests check prefixes against it instead of
// copying it into each expected string.
constexpr std::string_view kTitle = "Quillmere 排障日志（由设置页「导出排障日志」生成，已脱敏，不含存档内容）\n";

// Reads the whole file in binary mode, so CR bytes survive and the length matches the byte count.
// A missing file reads as an empty string.
std::string read_all(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates and writes the exact bytes, so each fixture file's size is the length of the string
// given. The byte counts in the expected listing depend on this.
void write_all(const stdfs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Each test gets its own temporary tree with a fake profile and desktop, a virtual clock, and
// hooks. The hooks capture echoed log lines and process launches instead of running anything.
class DiagnosticsExport : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name joins the process id and the test name, so concurrent runs and separate
    // tests never share a tree.
    root_ = stdfs::temp_directory_path() / ("yib-export-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clearing first removes anything a crashed earlier run left behind, which would otherwise
    // show up in the data-file listing.
    stdfs::remove_all(root_);
    stdfs::create_directories(data());
    stdfs::create_directories(desktop());
    // The export finds its data folder under USERPROFILE, so this setting makes data() the folder
    // it reads.
    platform::env::set("USERPROFILE", (root_ / "profile").string());
    platform::sim::reset();
    platform::sim::set_sim_folder(root_ / "sim");
    // The export file name uses whole seconds of this clock: 1'773'144'000'500 ms gives
    // 1773144000.
    base::clock::install_virtual(kStartUnixMs);
    app::reset_attach_log_for_testing();
    // Echo lines may arrive from other threads, hence the lock. echo_ is later searched for the
    // export's log line.
    app::set_echo_sink_for_testing([this](std::string_view line) {
      std::lock_guard<std::mutex> lk(mu_);
      echo_.emplace_back(line);
    });
    // Every spawn is recorded and answered with a made-up pid, so no file explorer really opens
    // and failure paths can be swapped in later.
    platform::process::set_spawn_hook_for_testing([this](const platform::process::SpawnRequest& r) {
      std::lock_guard<std::mutex> lk(mu_);
      launches_.push_back(r);
      return platform::SysResult<platform::process::Pid>(platform::process::Pid{4242});
    });
    // Printed as the version line at the top of the text.
    sources_.shell_version = "0.1.69";
    sources_.desktop_dir = [this]() -> base::Result<std::string> { return desktop().string(); };
  }

  // The hooks are cleared before the members they capture are destroyed. The error_code overload
  // keeps a failed cleanup from throwing out of TearDown.
  void TearDown() override {
    platform::process::set_spawn_hook_for_testing({});
    app::set_echo_sink_for_testing({});
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }

  stdfs::path data() const { return root_ / "profile" / ".quillmere"; }
  stdfs::path desktop() const { return root_ / "Desktop"; }

  // The text between the heading that starts with `heading` and the next "\n==== ", or the end.
  static std::string section(const std::string& text, std::string_view heading) {
    const std::size_t at = text.find(heading);
    // A missing heading returns a marker that fails any comparison with a readable value.
    if (at == std::string::npos) return "<no heading>";
    // The body starts after the heading's own line, so `heading` only needs to be a prefix of that
    // line.
    const std::size_t body = text.find('\n', at) + 1;
    // The cut stops before the newline that opens the next heading. A body that runs straight into
    // it therefore has no trailing newline, while one followed by a blank line keeps exactly one.
    const std::size_t next = text.find("\n==== ", body);
    return text.substr(body, next == std::string::npos ? std::string::npos : next - body);
  }

  stdfs::path root_;
  update::ExportSources sources_;
  std::mutex mu_;
  std::vector<std::string> echo_;
  std::vector<platform::process::SpawnRequest> launches_;
};

// One scene with every item filled, compared whole: order, headings, padding, fallbacks and redaction.
TEST_F(DiagnosticsExport, TextHoldsEveryItemInItsOrder) {
  // The rectangles are left, top, right, bottom. Their union spans x 0..3200 and y -200..1240,
  // which the text shows as (0,-200) 3200x1440.
  platform::sim::set_monitors({{{0, 0, 1920, 1080}}, {{1920, -200, 3200, 1240}}});
  // 144 DPI over the base 96 is 1.5, the 150% printed next to it.
  platform::sim::set_system_dpi(144);
  // The first adapter has an empty description and the second no version; the first WebView2 key is empty.
  const std::string adapters = "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\";
  // The adapter with an empty description is skipped, and the one that is used has no driver
  // version, which prints as "?".
  ASSERT_TRUE(reg::set_string(reg::Root::LocalMachine, adapters + "0000", "DriverDesc", ""));
  ASSERT_TRUE(reg::set_string(reg::Root::LocalMachine, adapters + "0001", "DriverDesc", "Sim GPU"));
  const std::string client = "EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  // The empty value under the first key does not count, so the version is taken from the second
  // key.
  ASSERT_TRUE(reg::set_string(reg::Root::LocalMachine, "SOFTWARE\\WOW6432Node\\Microsoft\\" + client, "pv", ""));
  ASSERT_TRUE(reg::set_string(reg::Root::LocalMachine, "SOFTWARE\\Microsoft\\" + client, "pv", "120.0.1"));

  // Five bytes of truncated JSON: the listing reports sizes only and never parses or prints these
  // files.
  write_all(data() / "store.json", "{\"v\":");
  // 29 + 35 = 64 bytes, the size listed. In the tail the token value is masked and the JWT keeps
  // only its first three characters.
  write_all(data() / "attach.log", "[1] rpc args={\"token\":\"abc\"}\n[2] jwt eyJhbGciOiJIUzI1NiJ9.e30.x\n");
  // Other attach-*.log files are listed with their sizes. The directory whose name matches that
  // pattern is left out.
  write_all(data() / "attach-2026-03-01.log", "old\n");
  stdfs::create_directory(data() / "attach-dir.log");
  // These are 29 bytes with CRLF endings. The tail turns them into LF, drops the final break and
  // masks the password value.
  write_all(data() / "diag.log", "one\r\n{\"password\":\"p\"}\r\nthree\n");
  // The custom files appear in name order, each with a status: corrupt, valid, preserved original,
  // JSON-only and invalid catalog. The custom-fish.dir directory is not listed.
  write_all(data() / "custom-fish.x.json", "{broken");
  write_all(data() / "custom-fish.pond.v1.json", R"({"schema":1,"fish":[]})");
  write_all(data() / "custom-fish.recovery-original.json", "not json");
  write_all(data() / "custom-fish.conflicts.v1.json", "[]");
  write_all(data() / "custom-fish.catalog.v1.json", R"({"schema":1})");
  stdfs::create_directory(data() / "custom-fish.dir");
  // Only its size, 11 bytes, reaches the text; its content never does.
  write_all(data() / "save.json", "secret save");

  // A failing source shows its error after the fallback prefix instead of stopping the export.
  sources_.find_dist_dir = []() -> base::Result<stdfs::path> { return base::err(std::string("找不到 dist")); };
  sources_.conflict_records = [] {
    return std::optional<json::Value>(
        json::Value(json::Array{json::Value(json::Object{{"pid", json::Value::integer(7)},
                                                         {"kind", json::Value("covering_desktop")}})}));
  };
  sources_.pointer_capture_diag = [] {
    return json::Value(json::Object{{"hook", json::Value(true)}, {"captured", json::Value(false)}});
  };
  // An empty optional prints as null.
  sources_.corvane_status = [] { return std::optional<json::Value>(); };
  // The overlay text is inserted verbatim and supplies its own heading and newlines, so the
  // environment heading follows it directly.
  sources_.overlay_report_text = [] { return std::string("\n==== 覆盖窗口 ====\n(无)\n"); };
  auto exe = platform::process::current_exe_path();
  ASSERT_TRUE(exe);
  // JSON items are pretty-printed with two-space indent and sorted keys ("captured" before "hook",
  // "kind" before "pid"), and they carry no newline of their own.
  const std::string expected = std::string(kTitle) +
      "版本   : 0.1.69\n"
      "生成于 : 1773144000 (epoch)\n"
      "数据目录: " + data().string() + "\n"
      "页面目录: (取不到: 找不到 dist)\n"
      "程序    : " + exe->string() + "\n"
      "显示器并集: (0,-200) 3200x1440 · 系统 DPI=144 (150%)\n"
      "\n==== 本次运行的桌面冲突证据 ====\n"
      "[\n  {\n    \"kind\": \"covering_desktop\",\n    \"pid\": 7\n  }\n]"
      "\n==== 控件鼠标捕获 ====\n"
      "{\n  \"captured\": false,\n  \"hook\": true\n}"
      "\n==== Corvane 只读连接 ====\n"
      "null\n"
      "\n==== 覆盖窗口 ====\n(无)\n"
      "\n==== 环境 ====\n"
      "Windows : build 22631\n"
      "显卡    : Sim GPU · 驱动 ?\n"
      "WebView2: 120.0.1\n"
      "\n==== 数据文件 ====\n"
      "store.json   5 字节\n"
      "settings.v2.json (没有)\n"
      "settings.v2.json.bak (没有)\n"
      "settings-migration.v1.json (没有)\n"
      "save.json    11 字节\n"
      "save.key     (没有)\n"
      "diag.log     29 字节\n"
      "\n==== 自定义鱼档案检查（不含外观与存档内容）====\n"
      "{\n  \"files\": [\n"
      "    {\n      \"bytes\": 12,\n      \"file\": \"custom-fish.catalog.v1.json\",\n      \"status\": \"CUSTOM_CATALOG_INVALID\"\n    },\n"
      "    {\n      \"bytes\": 2,\n      \"file\": \"custom-fish.conflicts.v1.json\",\n      \"status\": \"json_valid\"\n    },\n"
      "    {\n      \"bytes\": 22,\n      \"file\": \"custom-fish.pond.v1.json\",\n      \"status\": \"valid\"\n    },\n"
      "    {\n      \"bytes\": 8,\n      \"file\": \"custom-fish.recovery-original.json\",\n      \"status\": \"original_preserved\"\n    },\n"
      "    {\n      \"bytes\": 7,\n      \"file\": \"custom-fish.x.json\",\n      \"status\": \"CUSTOM_DATA_CORRUPT\"\n    }\n"
      "  ]\n}\n"
      "attach-2026-03-01.log 4 字节\n"
      "attach.log   64 字节\n"
      "\n==== attach.log 尾部(脱敏后,最多 512KB)====\n"
      "[1] rpc args={\"token\":\"***\"}\n[2] jwt eyJ***\n"
      "\n==== diag.log 尾部(最后 200 行,脱敏后)====\n"
      "one\n{\"password\":\"***\"}\nthree";
  // The timestamp argument is in seconds and is printed unchanged before "(epoch)".
  EXPECT_EQ(update::build_export_text(sources_, data(), 1'773'144'000), expected);
}

// Nothing readable and nothing wired: every item falls back and the text is still complete.
TEST_F(DiagnosticsExport, EveryItemHasAFallback) {
  // A directory named attach.log yields the unreadable fallback for the tail, and no attach entry
  // appears in the listing.
  stdfs::create_directory(data() / "attach.log");  // a folder cannot be read as the log
  // The invalid UTF-8 byte still lets diag.log be listed with its 11 bytes, but its tail falls
  // back to unreadable. The attach tail instead replaces such bytes.
  write_all(data() / "diag.log", "bad \xff byte\n");
  ASSERT_TRUE(reg::delete_value(reg::Root::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                "CurrentBuild"));
  const std::string adapter = "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\0000";
  ASSERT_TRUE(reg::delete_value(reg::Root::LocalMachine, adapter, "DriverDesc"));
  ASSERT_TRUE(reg::delete_value(reg::Root::LocalMachine,
                                "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\"
                                "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
                                "pv"));
  // A build number too long for the 1,024-byte buffer counts as unreadable.
  ASSERT_TRUE(reg::set_string(reg::Root::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                              "CurrentBuild", std::string(600, '9')));

  // Passing 0 shows the time is printed exactly as given.
  const std::string text = update::build_export_text(sources_, data(), 0);
  EXPECT_TRUE(text.starts_with(kTitle));
  EXPECT_NE(text.find("生成于 : 0 (epoch)\n"), std::string::npos);
  EXPECT_NE(text.find("页面目录: (取不到: "), std::string::npos);
  // Unwired conflict records and capture diagnostics fall back to an empty array and null, with no
  // trailing newline before the next heading.
  EXPECT_EQ(section(text, "==== 本次运行的桌面冲突证据"), "[]");
  EXPECT_EQ(section(text, "==== 控件鼠标捕获"), "null");
  // The status item ends with its own newline, unlike the two JSON items above, so its body keeps
  // one.
  EXPECT_EQ(section(text, "==== Corvane"), "null\n");
  // An unreadable build, no adapter description and no browser-runtime version each get their own
  // fallback.
  EXPECT_EQ(section(text, "==== 环境"), "Windows : build ?\n显卡    : (读不到)\nWebView2: (取不到)\n");
  EXPECT_EQ(section(text, "==== 数据文件"),
            "store.json   (没有)\nsettings.v2.json (没有)\nsettings.v2.json.bak (没有)\n"
            "settings-migration.v1.json (没有)\nsave.json    (没有)\nsave.key     (没有)\ndiag.log     11 字节\n");
  // With no custom-fish files the report still prints, holding an empty files array.
  EXPECT_EQ(section(text, "==== 自定义鱼档案检查"), "{\n  \"files\": []\n}\n");
  EXPECT_EQ(section(text, "==== attach.log 尾部"), "(读不到)\n");
  EXPECT_EQ(section(text, "==== diag.log 尾部"), "(读不到)\n");
  // The diag tail is the last item, so the whole text ends with its fallback line.
  EXPECT_TRUE(text.ends_with("(读不到)\n"));
}

TEST_F(DiagnosticsExport, AttachLogTailKeepsTheLastHalfMegabyteFromACharacterBoundary) {
  // 524,288 bytes is 512 KiB, the cap on the attach tail.
  constexpr std::size_t kCap = 524'288;
  // 600,000 ASCII bytes: exactly the last 524,288 bytes.
  std::string log;
  for (int i = 0; log.size() < 600'000; ++i) log += "[" + std::to_string(i) + "] line\n";
  // Trimmed to exactly 600,000 ASCII bytes, so the cut at 75,712 needs no character-boundary
  // adjustment.
  log.resize(600'000);
  EXPECT_EQ(update::attach_log_tail(log), log.substr(log.size() - kCap));

  // The cut falls on the second byte of "鱼" (3 bytes): the tail starts after it.
  const std::string fish = "鱼";
  // This is 100 + 3 + 524,286 = 524,389 bytes. The cut at 524,389 − 524,288 = 101 lands on the
  // fish's second byte, so the partial character is dropped and the tail starts at byte 103.
  std::string wide = std::string(100, 'a') + fish + std::string(kCap - 2, 'b');
  EXPECT_EQ(update::attach_log_tail(wide), std::string(kCap - 2, 'b'));

  // Invalid bytes become U+FFFD before the cut; the kept part is redacted.
  EXPECT_EQ(update::attach_log_tail("a\xff {\"code\":\"123\"}\n"), "a\xEF\xBF\xBD {\"code\":\"***\"}\n");
}

TEST_F(DiagnosticsExport, DiagLogTailKeepsTheLast200Lines) {
  // Builds lines "line from" through "line to", each ended with `eol`.
  auto numbered = [](int from, int to, std::string_view eol) {
    std::string s;
    for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + std::string(eol);
    return s;
  };
  std::string joined150 = numbered(1, 150, "\n");
  // The tail never ends with a line break, so the expected text drops the last "\n".
  joined150.pop_back();
  // 150 CRLF lines are under the 200 cap, so all come back with LF endings.
  EXPECT_EQ(update::diag_log_tail(numbered(1, 150, "\r\n")), joined150);
  std::string last200 = numbered(801, 1000, "\n");
  last200.pop_back();
  // Of 1,000 lines, 801 through 1000 are kept.
  EXPECT_EQ(update::diag_log_tail(numbered(1, 1000, "\n")), last200);
  // No line break at the end, a blank line kept, a lone carriage return kept, secrets masked.
  EXPECT_EQ(update::diag_log_tail("a\n\nb\rc\n{\"secret\":\"s\"}"), "a\n\nb\rc\n{\"secret\":\"***\"}");
  // Empty input gives empty output, not a fallback.
  EXPECT_EQ(update::diag_log_tail(""), "");
}

TEST_F(DiagnosticsExport, WritesTheFileLogsItAndShowsItInTheExplorer) {
  // A single-line diag.log makes the file's last section easy to check exactly.
  write_all(data() / "diag.log", "first\n");
  auto path = update::diagnostics_export(sources_);
  ASSERT_TRUE(path) << path.error();
  // 1773144000 is kStartUnixMs in whole seconds, taken from the virtual clock.
  const stdfs::path expected = desktop() / "Quillmere-排障-1773144000.txt";
  EXPECT_EQ(*path, expected.string());
  const std::string written = read_all(expected);
  EXPECT_TRUE(written.starts_with(kTitle));
  EXPECT_TRUE(written.ends_with("==== diag.log 尾部(最后 200 行,脱敏后)====\nfirst"));
  {
    std::lock_guard<std::mutex> lk(mu_);
    ASSERT_EQ(launches_.size(), 1u);
    // Explorer comes from the Windows directory and gets one argument that selects the new file.
    EXPECT_EQ(launches_[0].exe, platform::system::windows_dir() / "explorer.exe");
    EXPECT_EQ(launches_[0].args, (std::vector<std::string>{"/select," + expected.string()}));
    // Explorer reads the path up to its closing quote, commas and all.
    EXPECT_TRUE(launches_[0].command_line.ends_with(" /select,\"" + expected.string() + "\""))
        << launches_[0].command_line;
    // The echo line carries the path, the written size and redacted=1. It is searched as a
    // substring, since echo lines may carry a prefix.
    const std::string line =
        "diagnostics_export path=" + expected.string() + " bytes=" + std::to_string(written.size()) + " redacted=1";
    EXPECT_NE(std::find_if(echo_.begin(), echo_.end(), [&](const std::string& l) { return l.find(line) != std::string::npos; }),
              echo_.end());
  }

  // A second export in the same second replaces the first; a failed explorer start does not matter.
  platform::process::set_spawn_hook_for_testing([](const platform::process::SpawnRequest&) {
    return platform::SysResult<platform::process::Pid>(
        std::unexpected(platform::SysError{"CreateProcessW", 2, "not found"}));
  });
  write_all(data() / "diag.log", "second\n");
  // 400 ms moves the clock from ...000.500 to ...000.900, still the same second, so the same name
  // is chosen and the file is overwritten.
  base::clock::advance(400);
  auto again = update::diagnostics_export(sources_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *path);
  // The file now ends with the second diag line, so the old content was replaced and not appended
  // to.
  EXPECT_TRUE(read_all(expected).ends_with("\nsecond"));
}

TEST_F(DiagnosticsExport, FailuresOfTheDesktopAndTheFileAreAnswered) {
  // A failed desktop lookup is returned with its reason behind a fixed prefix.
  sources_.desktop_dir = []() -> base::Result<std::string> { return base::err(std::string("no known folder")); };
  auto no_desktop = update::diagnostics_export(sources_);
  ASSERT_FALSE(no_desktop);
  EXPECT_EQ(no_desktop.error(), "拿不到桌面目录:no known folder");

  // A desktop path that does not exist makes creating the file fail, and the error names the full
  // target path and the OS error.
  const stdfs::path gone = root_ / "no-such-desktop";
  sources_.desktop_dir = [&]() -> base::Result<std::string> { return gone.string(); };
  auto failed = update::diagnostics_export(sources_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "建文件失败(" + (gone / "Quillmere-排障-1773144000.txt").string() +
                                "): No such file or directory (os error 2)");
  std::lock_guard<std::mutex> lk(mu_);
  // Neither failure gets as far as starting the explorer.
  EXPECT_TRUE(launches_.empty());
}

}  // namespace

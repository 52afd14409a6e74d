// The update check around the updater: phases for the panels, the question and the declined version, the
// download progress, the wait for open panels, the gate and the note before the install, the end of the
// process, the busy flag, the --update-url switch and the failure box of a manual check.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/attach_log.h"
#include "core/ui_lang.h"
#include "base/clock.h"
#include "base/thread.h"
#include "installer_fixture.h"
#include "platform/dialog.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/sim/control.h"
#include "update/update_check.h"

namespace {

namespace stdfs = std::filesystem;
namespace sim = platform::sim;

// Virtual start time; the open-panel test reinstalls it per case so each wait is measured from the
// same point.
constexpr std::int64_t kStartUnixMs = 1'765'700'000'000;
// One MiB, the unit of the progress steps.
constexpr std::uint64_t kMib = 1'048'576;

using update_fixture::kData;
using update_fixture::pubkey;
using update_fixture::sig_for;

// The only endpoint the updater is built with. The fake HTTP answers any URL containing
// "latest.json" with manifest_.
constexpr std::string_view kEndpoint = "https://updates.example/latest.json";
constexpr std::string_view kInstallerUrl = "https://updates.example/setup.exe";

// The notes are inserted raw, so escapes in them reach the JSON parser, and nullopt omits the key.
// The signature covers the fixture installer bytes with a trusted comment naming `version`.
std::string manifest(std::string_view version, std::optional<std::string_view> notes = "Faster fish.") {
  std::string m = std::string(R"({"version":")") + std::string(version) + "\"";
  if (notes) m += R"(,"notes":)" + std::string("\"") + std::string(*notes) + "\"";
  return m + R"(,"pub_date":"2026-12-01T00:00:00Z","platforms":{"windows-x86_64":{"url":")" +
         std::string(kInstallerUrl) + R"(","signature":")" + sig_for(version) + R"("}}})";
}

std::string read_all(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Services record what the check does into members instead of acting, and members touched from
// other threads are guarded by mu_.
class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = stdfs::temp_directory_path() / ("yib-updcheck-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(root_);
    stdfs::create_directories(root_ / "profile");
    stdfs::create_directories(root_ / "dl");
    platform::env::set("USERPROFILE", (root_ / "profile").string());
    // Message boxes and errors come out in English. Tests that switch language set it again, and
    // TearDown clears it.
    platform::env::set("YIB_LANG", "en");
    sim::reset();
    sim::set_sim_folder(root_ / "sim");
    base::clock::install_virtual(kStartUnixMs);
    app::reset_attach_log_for_testing();
    app::reset_ui_lang_for_testing();
    app::set_echo_sink_for_testing([this](std::string_view line) {
      std::lock_guard<std::mutex> lk(mu_);
      // Echo lines come as "[yib] <message>\n".
      std::string_view m = line;
      // Only the message itself is kept, so logged() can compare whole lines exactly.
      if (m.starts_with("[yib] ")) m.remove_prefix(6);
      if (m.ends_with('\n')) m.remove_suffix(1);
      log_.emplace_back(m);
    });
    // Only the program name, so no --update-url switch applies unless a test sets one.
    platform::process::set_args_for_testing({"quillmere.exe"});
    // Reset before the services are installed, so no check state carries over from an earlier
    // test.
    update::reset_update_check_for_testing();
    manifest_ = manifest("0.2.0");
    update::set_update_services(services());
  }
  void TearDown() override {
    update::reset_update_check_for_testing();
    app::set_echo_sink_for_testing({});
    platform::env::set("YIB_LANG", "");
    stdfs::remove_all(root_);
  }

  update::UpdateServices services() {
    update::UpdateServices s;
    s.eval_in_panels = [this](std::string_view script) {
      std::lock_guard<std::mutex> lk(mu_);
      scripts_.emplace_back(script);
    };
    // A missing label or a count of 0 means closed. A positive count is used up one poll at a
    // time, and -1 stays open forever.
    s.panel_open = [this](std::string_view label) {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = open_polls_.find(std::string(label));
      if (it == open_polls_.end() || it->second == 0) return false;
      if (it->second > 0) --it->second;
      return true;
    };
    // Empty by default, so teardown is only called in tests that set a window.
    s.wallpaper_hwnd = [this] { return wallpaper_; };
    s.teardown = [this](platform::Hwnd h) { torn_down_.push_back(h); };
    // Records its call; setting gate_error_ makes it refuse.
    s.organizer_update_gate = [this]() -> base::Result<void> {
      events_.push_back("gate");
      if (gate_error_) return base::err(*gate_error_);
      return {};
    };
    s.export_retired_note = [this]() -> base::Result<void> {
      events_.push_back("note");
      return {};
    };
    // Records the exit code instead of ending, so the test keeps running and can see what came
    // before.
    s.exit_process = [this](int code) {
      events_.push_back("exit " + std::to_string(code));
    };
    s.make_updater = [this](const platform::framework::App&) -> base::Result<update::Updater> {
      // Built with the test public key and current version 0.1.80, so a manifest for 0.2.0 is
      // newer and one for 0.1.80 is not.
      platform::framework::UpdaterSettings settings{{std::string(kEndpoint)}, pubkey(), "quiet"};
      auto u = update::updater_from_settings(settings, "0.1.80");
      u.download_dir = root_ / "dl";
      u.http = [this](const std::string& url, const update::HttpSink& sink) -> base::Result<long> {
        requested_.push_back(url);
        std::string body = url == kInstallerUrl ? std::string(kData) : manifest_;
        // Any other host fails the way an unresolvable host would, which the failure-text tests
        // rely on.
        if (url != kInstallerUrl && url.find("latest.json") == std::string::npos) {
          return base::err(std::string("Could not resolve host"));
        }
        // The length is announced first, then the body arrives in 10-byte chunks; the 27-byte
        // installer ends chunks at 10, 20 and 27.
        if (sink.on_length) sink.on_length(body.size());
        for (std::size_t i = 0; i < body.size(); i += 10) sink.on_chunk(std::string_view(body).substr(i, 10));
        return 200L;
      };
      // Records the installer's file name and first argument instead of starting it.
      u.launch = [this](const stdfs::path& exe, const std::vector<std::string>& args) -> base::Result<void> {
        events_.push_back("launch " + exe.filename().string() + " " + args.at(0));
        return {};
      };
      return u;
    };
    return s;
  }

  stdfs::path data_dir() const { return root_ / "profile" / ".quillmere"; }
  // Holds the declined version exactly as written.
  stdfs::path deferred() const { return data_dir() / "update-deferred.txt"; }

  bool logged(std::string_view line) {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& l : log_) {
      if (l == line) return true;
    }
    return false;
  }
  std::vector<std::string> scripts() {
    std::lock_guard<std::mutex> lk(mu_);
    return scripts_;
  }

  stdfs::path root_;
  std::mutex mu_;
  std::vector<std::string> log_;
  std::vector<std::string> scripts_;
  std::vector<std::string> events_;
  std::vector<std::string> requested_;
  std::map<std::string, int> open_polls_;  // label -> polls that still see it open (-1: always)
  std::optional<platform::Hwnd> wallpaper_;
  std::vector<platform::Hwnd> torn_down_;
  std::optional<std::string> gate_error_;
  std::string manifest_;
  platform::framework::App app_;
};

TEST_F(UpdateCheck, LatestVersionTellsThePanelsAndOnlyTheUserGetsABox) {
  // The manifest names the current version, so there is nothing to install.
  manifest_ = manifest("0.1.80");
  // An automatic check gives no box, only one 'latest' script.
  ASSERT_TRUE(update::run_update_check(app_, false));
  EXPECT_TRUE(logged("update latest current=0.1.80 action=none"));
  EXPECT_EQ(scripts(), std::vector<std::string>{"window.__yibUpd&&window.__yibUpd({phase:'latest',version:\"0.1.80\"});0"});
  EXPECT_TRUE(sim::message_boxes().empty());

  ASSERT_TRUE(update::run_update_check(app_, true));
  const auto boxes = sim::message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Quillmere · Check for Updates");
  EXPECT_EQ(boxes[0].text, "Already on the latest version: 0.1.80");
}

TEST_F(UpdateCheck, DeclinedVersionIsRememberedForAutomaticChecksOnly) {
  // The question is answered with No.
  sim::script_message_box_answers({platform::kIdNo});
  ASSERT_TRUE(update::run_update_check(app_, true));
  auto boxes = sim::message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Quillmere · Update available");
  EXPECT_EQ(boxes[0].text,
            "Version 0.2.0 is available (current 0.1.80).\n\nWhat's new:\nFaster fish.\n\nUpdate now?\nYes: download, "
            "install and restart.\nNo: later; do not remind me automatically for this version.");
  // Button 2 is the default, so Enter picks No.
  EXPECT_EQ(boxes[0].flags, platform::kMbYesNo | platform::kMbIconInformation | platform::kMbDefButton2 |
                                platform::kMbSetForeground);
  EXPECT_FALSE(boxes[0].owner);
  // Exactly the version, with no newline.
  EXPECT_EQ(read_all(deferred()), "0.2.0");
  EXPECT_TRUE(logged("update found version=0.2.0 current=0.1.80"));
  EXPECT_TRUE(logged("update deferred version=0.2.0 by=user"));

  // The automatic check: found, and nothing more.
  scripts_.clear();
  // With the version declined, an automatic check still tells the panels 'found' but opens no box.
  ASSERT_TRUE(update::run_update_check(app_, false));
  EXPECT_EQ(sim::message_boxes().size(), 1u);
  EXPECT_EQ(scripts(), std::vector<std::string>{"window.__yibUpd&&window.__yibUpd({phase:'found',version:\"0.2.0\"});0"});
  EXPECT_TRUE(logged("update deferred version=0.2.0 action=none"));

  // A manual check asks again, and No writes the version again.
  stdfs::remove(deferred());
  ASSERT_TRUE(update::run_update_check(app_, true));
  EXPECT_EQ(sim::message_boxes().size(), 2u);
  EXPECT_EQ(read_all(deferred()), "0.2.0");

  // Compared byte for byte: a line break after the version is another version, and so is a newer one.
  for (std::string_view stored : {"0.2.0\n", "0.1.90"}) {
    // Each stored value differs from "0.2.0" in some byte, so the automatic check asks again.
    std::ofstream(deferred(), std::ios::binary | std::ios::trunc) << stored;
    const auto before = sim::message_boxes().size();
    ASSERT_TRUE(update::run_update_check(app_, false));
    EXPECT_EQ(sim::message_boxes().size(), before + 1) << stored;
  }
  // No Yes was ever given, so the gate, note, launch and exit never ran.
  EXPECT_TRUE(events_.empty());
}

TEST_F(UpdateCheck, DeclineThatCannotBeSavedIsAFailure) {
  // A directory at the decline file's path makes saving the choice fail.
  stdfs::create_directories(deferred() / "in-the-way");
  const auto r = update::run_update_check(app_, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Could not save update choice: ")) << r.error();
  // The failed save leaves the directory as it was.
  EXPECT_TRUE(stdfs::is_directory(deferred()));
}

TEST_F(UpdateCheck, NotesWithoutVisibleTextAreReplaced) {
  const struct {
    std::optional<std::string_view> notes;
    bool zh;
    std::string_view shown;
  } cases[] = {
      {std::nullopt, false, "No release notes were provided."},
      {"", false, "No release notes were provided."},
      {" \\n\\t\u3000", false, "No release notes were provided."},
      {"", true, "此版本未提供更新说明。"},
      {"  Fish  ", false, "  Fish  "},
  };
  for (const auto& c : cases) {
    platform::env::set("YIB_LANG", c.zh ? "zh" : "en");
    manifest_ = manifest("0.2.0", c.notes);
    ASSERT_TRUE(update::run_update_check(app_, true));
    const std::string text = sim::message_boxes().back().text;
    const std::string marker = c.zh ? "更新内容：\n" : "What's new:\n";
    const auto at = text.find(marker);
    ASSERT_NE(at, std::string::npos) << text;
    // Comparing the shown text plus the blank line after it proves nothing else follows the notes.
    EXPECT_EQ(text.substr(at + marker.size(), c.shown.size() + 2), std::string(c.shown) + "\n\n") << text;
  }
}

TEST_F(UpdateCheck, YesDownloadsRestoresExportsInstallsAndEnds) {
  wallpaper_ = platform::Hwnd{0x1234};
  sim::script_message_box_answers({platform::kIdYes});
  // A Yes answer installs from an automatic check too.
  ASSERT_TRUE(update::run_update_check(app_, false));  // an automatic check asks as well
  EXPECT_EQ(sim::message_boxes().size(), 1u);
  // Order is gate, note, launch, then exit 0. The installer file name is built from the version,
  // and /S is its first argument.
  EXPECT_EQ(events_, (std::vector<std::string>{"gate", "note", "launch Quillmere_0.2.0_setup.exe /S", "exit 0"}));
  EXPECT_EQ(torn_down_, std::vector<platform::Hwnd>{platform::Hwnd{0x1234}});
  EXPECT_EQ(requested_, (std::vector<std::string>{std::string(kEndpoint), std::string(kInstallerUrl)}));
  const std::string total = std::to_string(kData.size());
  EXPECT_EQ(scripts(),
            (std::vector<std::string>{
                "window.__yibUpd&&window.__yibUpd({phase:'found',version:\"0.2.0\"});0",
                "window.__yibUpd&&window.__yibUpd({phase:'downloading',version:\"0.2.0\"});0",
                "window.__yibUpd&&window.__yibUpd({phase:'downloading',percent:37,done:10,total:" + total + "});0",
                "window.__yibUpd&&window.__yibUpd({phase:'installing'});0",
            }));
  // Sizes under one MiB print as 0.
  EXPECT_TRUE(logged("update downloading 0/0 MB"));
  EXPECT_TRUE(logged("update downloaded 0 MB action=install"));
  EXPECT_TRUE(logged("update installing 0.2.0 then_exit installer_relaunch=1"));
}

TEST_F(UpdateCheck, WithoutAWallpaperWindowTheProcessStillEnds) {
  sim::script_message_box_answers({platform::kIdYes});
  ASSERT_TRUE(update::run_update_check(app_, true));
  // With no wallpaper window nothing is torn down, yet the process still ends.
  EXPECT_TRUE(torn_down_.empty());
  EXPECT_EQ(events_.back(), "exit 0");
}

TEST_F(UpdateCheck, GateRefusalStopsTheInstallAndReachesTheUser) {
  gate_error_ = "2 collected files could not be restored";
  sim::script_message_box_answers({platform::kIdYes});
  // Runs on this thread, so everything it does is finished when it returns.
  update::manual_update_check_thread(app_);
  // The refusal stops everything after the gate.
  EXPECT_EQ(events_, std::vector<std::string>{"gate"});
  // The log line keeps its own fixed prefix even with English messages.
  EXPECT_TRUE(logged("update 手动检查:2 collected files could not be restored"));
  const auto s = scripts();
  EXPECT_EQ(s.back(),
            "window.__yibUpd&&window.__yibUpd({phase:'error',message:\"2 collected files could not be restored\"});0");
  const auto boxes = sim::message_boxes();
  // The question and then the failure box.
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].caption, "Quillmere · Check for Updates");
  EXPECT_EQ(boxes[1].text,
            "Update check failed: 2 collected files could not be restored\n\nWhat to try next:\n· Click “Check for "
            "Updates” on the tray menu again in a little while\n· If it keeps failing, send us "
            "%USERPROFILE%\\.quillmere\\attach.log");
}

TEST_F(UpdateCheck, ErrorPhaseEscapesTheMessage) {
  EXPECT_EQ(update::phase_error_script("a\"b\\c\nd\te\x01"),
            "window.__yibUpd&&window.__yibUpd({phase:'error',message:\"a\\\"b\\\\c\\nd\\te\\u0001\"});0");
  EXPECT_EQ(update::install_failed_text("denied"), "Install failed: denied");
}

TEST_F(UpdateCheck, UpdateUrlSwitch) {
  const struct {
    std::vector<std::string> args;
    std::optional<std::string_view> error_prefix;
    std::optional<std::string_view> override_line;
  } cases[] = {
      {{"q.exe", "--update-url="}, "--update-url 不是合法 URL:", std::nullopt},
      {{"q.exe", "--update-url=http://mirror.example/latest.json"}, "--update-url 不被接受:",
       "update manifest_url overridden_by=--update-url url=http://mirror.example/latest.json"},
      {{"q.exe", "--UPDATE-URL=nope", "--update-url=https://mirror.example/latest.json", "--update-url="},
       std::nullopt, "update manifest_url overridden_by=--update-url url=https://mirror.example/latest.json"},
  };
  // Each case starts with no requests and a manifest equal to the current version.
  for (const auto& c : cases) {
    platform::process::set_args_for_testing(c.args);
    requested_.clear();
    manifest_ = manifest("0.1.80");
    const auto r = update::run_update_check(app_, false);
    // A refused switch fails before any request is made.
    if (c.error_prefix) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(*c.error_prefix)) << r.error();
      EXPECT_TRUE(requested_.empty());
    } else {
      ASSERT_TRUE(r) << r.error();
      // The upper-case switch and the trailing empty one do not change the outcome; only the
      // mirror URL is fetched.
      EXPECT_EQ(requested_, std::vector<std::string>{"https://mirror.example/latest.json"});
    }
    if (c.override_line) {
      EXPECT_TRUE(logged(*c.override_line)) << *c.override_line;
    }
  }
}

TEST_F(UpdateCheck, CheckFailureTexts) {
  auto s = services();
  auto make = s.make_updater;
  // The wrapper keeps everything else but points at a host the fake HTTP rejects.
  s.make_updater = [make](const platform::framework::App& a) -> base::Result<update::Updater> {
    auto u = make(a);
    u->endpoints = {"https://unreachable.example/feed"};
    return u;
  };
  update::set_update_services(s);
  auto r = update::run_update_check(app_, false);
  ASSERT_FALSE(r);
  // The HTTP error comes after a fixed prefix.
  EXPECT_EQ(r.error(), "Update check failed: Could not resolve host");

  platform::env::set("YIB_LANG", "zh");
  // This time the updater cannot be built at all, and the message follows the Chinese setting.
  s.make_updater = [](const platform::framework::App&) -> base::Result<update::Updater> {
    return base::err(std::string("updater plugin is not registered"));
  };
  update::set_update_services(s);
  r = update::run_update_check(app_, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "拿不到 updater:updater plugin is not registered");
}

TEST_F(UpdateCheck, OpenPanelHoldsTheInstallForAtMost360Sleeps) {
  const struct {
    // -1 keeps the editor open, so the wait hits the cap of 360 × 5,000 = 1,800,000 ms. Two open
    // polls wait 2 × 5,000 = 10,000 ms.
    int editor_polls;
    std::int64_t waited_ms;
  } cases[] = {{-1, 360 * 5'000}, {2, 2 * 5'000}};
  for (const auto& c : cases) {
    base::clock::install_virtual(kStartUnixMs);
    events_.clear();
    open_polls_ = {{"editor", c.editor_polls}};
    sim::script_message_box_answers({platform::kIdYes});
    const auto start = base::clock::steady_ms();
    std::atomic<std::int64_t> done_at{0};
    // The check runs on its own thread because it sleeps on the virtual clock, which this thread
    // advances.
    auto t = base::spawn("update-test", [&] {
      ASSERT_TRUE(update::run_update_check(app_, true));
      done_at = base::clock::steady_ms();
    });
    ASSERT_TRUE(t);
    // 2,000,000 ms is more than the 1,800,000 ms cap, so both cases finish before the join.
    ASSERT_TRUE(base::clock::advance(400 * 5'000));
    t->join();
    EXPECT_EQ(done_at - start, c.waited_ms);
    EXPECT_EQ(events_.back(), "exit 0");
  }
}

TEST_F(UpdateCheck, ASecondCheckWhileOneRunsIsSkipped) {
  // Boxes stay open until answered, so the first check stays busy.
  sim::hold_message_boxes(true);
  auto t = base::spawn("update-test", [&] { EXPECT_TRUE(update::run_update_check(app_, true)); });
  ASSERT_TRUE(t);
  // Returns once the first check is waiting on its question.
  ASSERT_TRUE(base::clock::run_until_idle());
  ASSERT_EQ(sim::message_boxes().size(), 1u);
  const int question = sim::message_boxes()[0].id;

  // An automatic check while busy returns success and opens nothing.
  EXPECT_TRUE(update::run_update_check(app_, false));
  EXPECT_EQ(sim::message_boxes().size(), 1u);
  sim::hold_message_boxes(false);
  // A manual check while busy gets the busy box, which returns at once now that holding is off.
  EXPECT_TRUE(update::run_update_check(app_, true));
  const auto boxes = sim::message_boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].text,
            "A check is already running. Give it a few seconds.\n\nYou'll get another popup when it finishes.");
  EXPECT_TRUE(logged("update busy skip=1"));

  // Answering No lets the first check finish and write the decline.
  ASSERT_TRUE(sim::answer_message_box(question, platform::kIdNo));
  t->join();
  EXPECT_EQ(read_all(deferred()), "0.2.0");
  // The flag is clear again.
  manifest_ = manifest("0.1.80");
  EXPECT_TRUE(update::run_update_check(app_, false));
  EXPECT_TRUE(logged("update latest current=0.1.80 action=none"));
}

TEST(DownloadProgress, ReportsOncePerFiveMibStep) {
  // Chunks of 0.5 MiB over 21 MiB with a total: reports at 0, 5, 10, 15 and 20 MiB, once each.
  update::DownloadProgressState st;
  std::vector<std::uint64_t> mibs;
  const std::uint64_t total = 21 * kMib;
  // 42 chunks of 0.5 MiB add up to 21 MiB.
  for (int i = 0; i < 42; ++i) {
    if (auto r = update::progress_step(st, kMib / 2, total)) {
      mibs.push_back(r->mib);
      // The percent is integer division of the bytes done.
      EXPECT_EQ(r->percent, r->done * 100 / total);
      EXPECT_EQ(r->total_mib, 21u);
    }
  }
  EXPECT_EQ(mibs, (std::vector<std::uint64_t>{0, 5, 10, 15, 20}));

  // No total: nothing reported, the state still moves.
  update::DownloadProgressState none;
  EXPECT_FALSE(update::progress_step(none, 100, std::nullopt));
  EXPECT_EQ(none.last_reported_mib, 0u);
  // After 100 bytes plus 5 MiB, the state records 5 even though nothing is reported.
  EXPECT_FALSE(update::progress_step(none, 5 * kMib, std::nullopt));
  EXPECT_EQ(none.last_reported_mib, 5u);

  // A total of 0 reports percent 0; more bytes than announced stay at 100; a jumped-over window is skipped.
  update::DownloadProgressState zero;
  // A total of 0 reports 0 percent.
  auto r = update::progress_step(zero, 10, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->percent, 0u);
  update::DownloadProgressState over;
  // 10 MiB against an announced 1 MiB reports 100 percent and 10 MiB.
  r = update::progress_step(over, 10 * kMib, 1 * kMib);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->percent, 100u);
  EXPECT_EQ(r->mib, 10u);
  update::DownloadProgressState jump;
  // These steps bring the cumulative total to 4, then 11, then 15 MiB.
  EXPECT_FALSE(update::progress_step(jump, 4 * kMib, 100 * kMib));
  EXPECT_FALSE(update::progress_step(jump, 7 * kMib, 100 * kMib));  // 11 MiB: the 5 MiB window was jumped over
  r = update::progress_step(jump, 4 * kMib, 100 * kMib);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mib, 15u);
}


// Without an endpoint (the simulated platform has none of its own) an automatic check asks nobody and tells
// the panels nothing; a check the user asked for says why it cannot run.
TEST_F(UpdateCheck, WithoutAnEndpointTheAutomaticCheckTouchesNothing) {
  auto s = services();
  auto make = s.make_updater;
  s.make_updater = [make](const platform::framework::App& a) -> base::Result<update::Updater> {
    auto u = make(a);
    // Clearing the endpoints leaves the updater with nowhere to ask.
    u->endpoints.clear();
    return u;
  };
  update::set_update_services(s);
  // The automatic check succeeds without any request, script or box.
  ASSERT_TRUE(update::run_update_check(app_, false));
  EXPECT_TRUE(requested_.empty());
  EXPECT_TRUE(scripts().empty());
  EXPECT_TRUE(logged("update auto_check skipped reason=no_endpoint (--update-url= sets one)"));
  // The manual check fails and says why.
  auto manual = update::run_update_check(app_, true);
  ASSERT_FALSE(manual);
  EXPECT_EQ(manual.error(), "Could not get the updater: no update endpoint is configured");
  EXPECT_TRUE(requested_.empty());
}

// Pages asking again and again while a check runs start no further thread and open no further box; the
// failure box names the failed check once.
TEST_F(UpdateCheck, PageRequestsWhileACheckRunsStartNothing) {
  sim::hold_message_boxes(true);
  int started = 0;
  // Of six starts only the first begins a check, since the held question keeps it running.
  for (int i = 0; i < 6; ++i) started += update::start_manual_update_check(app_) ? 1 : 0;
  EXPECT_EQ(started, 1);
  ASSERT_TRUE(base::clock::run_until_idle());
  ASSERT_EQ(sim::message_boxes().size(), 1u);  // the question of the one check
  // Answering No ends the one check so a new one may start.
  ASSERT_TRUE(sim::answer_message_box(sim::message_boxes()[0].id, platform::kIdNo));
  ASSERT_TRUE(base::clock::run_until_idle());
  sim::hold_message_boxes(false);

  auto s = services();
  auto make = s.make_updater;
  s.make_updater = [make](const platform::framework::App& a) -> base::Result<update::Updater> {
    auto u = make(a);
    u->endpoints = {"https://unreachable.example/feed"};
    return u;
  };
  update::set_update_services(s);
  // A new check starts because the earlier one has finished.
  EXPECT_TRUE(update::start_manual_update_check(app_));
  ASSERT_TRUE(base::clock::run_until_idle());
  const auto boxes = sim::message_boxes();
  ASSERT_EQ(boxes.size(), 2u);
  // The failure box names the failed check, followed by the advice text.
  EXPECT_TRUE(boxes[1].text.starts_with("Update check failed: Could not resolve host\n\nWhat to try next")) << boxes[1].text;
}

}  // namespace

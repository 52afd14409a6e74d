// A fresh profile per test (USERPROFILE in a scratch folder, so the data folder is <scratch>/.quillmere),
// a fixed UI language, captured log echo, and invoke services that record what the dispatcher asked of the
// shell.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/attach_log.h"
#include "core/ui_lang.h"
#include "base/fs.h"
#include "base/json.h"
#include "commands/invoke.h"
#include "platform/env.h"
#include "stores/settings_store.h"
#include "stores/store_mirror.h"

namespace invoke_test {

// The two origins the recording services count as the program's own; calls default to the scheme
// origin.
inline constexpr std::string_view kSchemeOrigin = "http://yib.localhost";
inline constexpr std::string_view kHostOrigin = "https://pond.yib";

// A parse failure is recorded as a non-fatal test failure and yields a default json::Value, so the
// test carries on.
inline json::Value J(std::string_view text) {
  std::optional<json::Value> v = json::parse(text);
  if (!v) ADD_FAILURE() << "not JSON: " << text;
  return v ? *v : json::Value();
}

// Compact JSON, the form Outcome::text and the expectations compare.
inline std::string C(const json::Value& v) { return json::write_compact(v); }

class InvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id plus a counter keep each test's profile folder apart.
    static std::atomic<int> counter{0};
    profile_ = std::filesystem::temp_directory_path() /
               ("yib-invoke-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(profile_);
    std::filesystem::create_directories(profile_);
    dir_ = profile_ / ".quillmere";
    // The data folder lies under USERPROFILE, so each test reads and writes only its own scratch
    // files.
    platform::env::set("USERPROFILE", profile_.string());
    // An English UI, so error answers such as "Unexpected window" compare as English text.
    platform::env::set("YIB_LANG", "en");
    platform::env::remove("YIB_MULTIDISPLAY_EXPERIMENTAL");
    // The settings store, store mirror and UI language are reset so nothing from an earlier
    // profile carries over.
    stores::reset_settings_store_for_testing();
    stores::reset_store_mirror_for_testing();
    app::reset_ui_lang_for_testing();
    // Echo lines are kept whole.
    app::set_echo_sink_for_testing([this](std::string_view line) {
      std::lock_guard lock(mu_);
      echo_.emplace_back(line);
    });
    // Built after the resets; a test may copy and change it, as InvokeFrameworkTest does.
    services_ = recording_services();
  }
  void TearDown() override {
    app::set_echo_sink_for_testing({});
    platform::env::remove("YIB_LANG");
    platform::env::remove("YIB_MULTIDISPLAY_EXPERIMENTAL");
    std::filesystem::remove_all(profile_);
  }

  // Services whose every call is recorded in `events_`; the shell slots answer as the shell does.
  commands::InvokeServices recording_services() {
    commands::InvokeServices s;
    s.own_origins = {std::string(kSchemeOrigin), std::string(kHostOrigin)};
    // Each service call appends one event under mu_, the lock take_events also takes.
    auto note = [this](std::string e) {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    };
    s.shell.on_show_editor = [note] { note("show_editor"); return json::Value(); };
    s.shell.on_hide_editor = [note] { note("hide_editor"); return json::Value(); };
    s.shell.on_hide_settings = [note] { note("hide_settings"); return json::Value(); };
    s.shell.on_show_notes = [note] { note("show_notes"); return json::Value(); };
    // Checking for an update answers "checking"; the other shell slots answer null.
    s.shell.on_check_update = [note] { note("check_update"); return json::Value("checking"); };
    s.shell.on_save_notify = [note] { note("save_notify"); };
    s.refresh_tray_texts = [note] { note("tray"); };
    // The broadcast and push events carry the settings text, so tests can check what was sent.
    s.broadcast_settings_changed = [note](const std::shared_ptr<const std::string>& a) { note("broadcast " + *a); };
    s.push_settings_snapshot = [note](std::string_view text) { note("push " + std::string(text)); };
    s.window_op = [this, note](std::string_view label, commands::WindowOp op) -> base::Result<void> {
      // Indexed by the WindowOp value, so this order has to match the enum's: show, focus, hide,
      // close.
      static constexpr std::string_view kOps[] = {"show", "focus", "hide", "close"};
      note("window " + std::string(label) + " " + std::string(kOps[static_cast<int>(op)]));
      // The operation is recorded first, then fails with window_error_ when a test has set it.
      if (!window_error_.empty()) return base::err(window_error_);
      return {};
    };
    return s;
  }

  // The answer of one call; "handled" is false when the dispatcher did not take the name.
  struct Outcome {
    // handled is app_invoke_handler's return value; answers counts the responder calls, and answer
    // holds the last one.
    bool handled = false;
    int answers = 0;
    commands::CommandAnswer answer = json::Value();
    // The answer as the page sees it: the value's JSON, or "error: <text>".
    std::string text() const { return answer ? C(*answer) : "error: " + answer.error(); }
  };

  // Arguments that are not a JSON object leave c.args empty; a nullopt label is a call from no
  // window.
  Outcome call(std::string_view name, std::string_view args = "{}",
               std::optional<std::string> label = std::string("editor"),
               std::string_view origin = kSchemeOrigin,
               const commands::InvokeWrittenResolver& resolve_written = nullptr) {
    commands::InvokeCall c;
    c.name = std::string(name);
    json::Value a = J(args);
    if (const json::Object* o = a.as_object()) c.args = *o;
    c.window_label = std::move(label);
    c.page_origin = std::string(origin);
    // The display transfer and its recovery answer from a worker of their own: wait for the answer.
    struct Answers {
      std::mutex mu;
      std::condition_variable cv;
      int count = 0;
      int written = 0;
      commands::CommandAnswer last = json::Value();
    };
    // Shared with the callbacks through a shared_ptr, so an answer that arrives after the wait has
    // given up still finds it alive.
    auto answers = std::make_shared<Answers>();
    Outcome out;
    out.handled = commands::app_invoke_handler(c, services_, [answers](commands::CommandAnswer answer) {
      std::lock_guard<std::mutex> lk(answers->mu);
      ++answers->count;
      answers->last = std::move(answer);
      answers->cv.notify_all();
    }, resolve_written ? commands::InvokeWrittenResolver([answers, resolve_written](std::shared_ptr<const std::string> t) {
      resolve_written(std::move(t));
      std::lock_guard<std::mutex> lk(answers->mu);
      ++answers->written;
      answers->cv.notify_all();
    }) : nullptr);
    std::unique_lock<std::mutex> lk(answers->mu);
    // Waits only for a handled name, up to 10 seconds, until an answer or a written notice
    // arrives; on timeout answers stays 0.
    if (out.handled) {
      answers->cv.wait_for(lk, std::chrono::seconds(10), [&] { return answers->count + answers->written > 0; });
    }
    // Read under the lock taken above.
    out.answers = answers->count;
    out.answer = answers->last;
    return out;
  }

  // Checks that the name was taken and answered exactly once, then gives the answer as the page
  // sees it.
  std::string answer_text(std::string_view name, std::string_view args = "{}",
                          std::optional<std::string> label = std::string("editor")) {
    Outcome o = call(name, args, std::move(label));
    EXPECT_TRUE(o.handled) << name;
    EXPECT_EQ(o.answers, 1) << name;
    return o.text();
  }

  std::vector<std::string> take_events() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }
  std::vector<std::string> take_echo() {
    std::lock_guard lock(mu_);
    return std::exchange(echo_, {});
  }

  // Path of a file in the data folder.
  std::filesystem::path file(std::string_view name) const { return dir_ / std::string(name); }
  // Creates the data folder first; a failed ASSERT ends only this helper, not the test.
  void put(std::string_view name, std::string_view bytes) const {
    std::filesystem::create_directories(dir_);
    ASSERT_TRUE(base::fs::write_file(file(name), bytes).has_value());
  }
  // An absent or unreadable file reads as "<missing>".
  std::string peek(std::string_view name) const {
    auto bytes = base::fs::read_file(file(name));
    return bytes ? *bytes : std::string("<missing>");
  }

  std::filesystem::path profile_;
  std::filesystem::path dir_;
  commands::InvokeServices services_;
  // Empty means window operations succeed.
  std::string window_error_;
  std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<std::string> echo_;
};

}  // namespace invoke_test

// A framework application on its own "main" thread, built from the program's generated configuration and
// driven from the test thread acting as the pages and the user.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "app/config.h"
#include "app/uri_scheme.h"
#include "base/channel.h"
#include "base/thread.h"
#include "platform/env.h"
#include "platform/framework.h"
#include "platform/sim/control.h"
#include "platform/sim/framework_control.h"
#include "platform/sim/webview_control.h"

namespace apptest {

namespace fw = platform::framework;
namespace simfw = platform::sim::framework;

inline constexpr std::int64_t kWait = 10'000;

// A profile folder of its own per test: USERPROFILE points at it.
class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    profile_ = std::filesystem::temp_directory_path() /
               ("yib-app-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(profile_);
    std::filesystem::create_directories(profile_);
    platform::env::set("USERPROFILE", profile_.string());
    platform::env::remove("YIB_LANG");
  }
  void TearDown() override { std::filesystem::remove_all(profile_); }
  std::filesystem::path data_dir() const { return profile_ / ".quillmere"; }
  std::filesystem::path profile_;
};

class AppTest : public ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    platform::sim::reset();
    platform::sim::webview::reset();
    simfw::reset();
  }
  void TearDown() override {
    if (thread_.joinable()) {
      fw::exit(app_, 0);
      thread_.join();
    }
    platform::sim::webview::reset();
    simfw::reset();
    ProfileTest::TearDown();
  }

  // The program's URI scheme is registered unless the builder brings its own.
  void start(fw::Builder builder, fw::Context context = app::generated_context()) {
    if (builder.schemes.empty()) builder.schemes.emplace_back("yib", &app::handle_scheme_request);
    auto [tx, rx] = base::oneshot<bool>();
    auto t = base::spawn("fw-main", [this, builder = std::move(builder), context = std::move(context),
                                     tx = std::move(tx)]() mutable {
      auto app = fw::build(std::move(builder), std::move(context));
      if (app) app_ = *app;
      tx.send(app.has_value());
      if (app) exit_code_ = fw::run(*app, {});
    });
    ASSERT_TRUE(t.has_value());
    thread_ = std::move(*t);
    ASSERT_TRUE(rx.recv_timeout(kWait).value_or(false));
    settle();
  }

  // Waits until everything queued for the main thread so far has run.
  void barrier() {
    auto [tx, rx] = base::oneshot<int>();
    ASSERT_TRUE(fw::run_on_main_thread(app_, [tx = std::move(tx)]() mutable { tx.send(1); }).has_value());
    ASSERT_TRUE(rx.recv_timeout(kWait).has_value());
  }
  void settle() {
    for (int i = 0; i < 8; ++i) barrier();
  }

  simfw::InvokeAnswer call(std::string label, std::string command, json::Object args = {},
                           std::optional<std::string> origin = std::nullopt) {
    auto got = simfw::invoke(label, std::move(command), std::move(args), std::move(origin)).recv_timeout(kWait);
    if (!got) return base::err("no answer");
    return *got;
  }

  fw::App app_;
  base::JoinHandle thread_;
  std::atomic<int> exit_code_{-1};
};

}  // namespace apptest

// Scaffolding of the host-thread tests: a fresh simulated desktop on the virtual clock, shell scenes built
// from windows of a simulated "explorer.exe", captured host log lines, and a started host thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/thread.h"
#include "host/coordinator.h"
#include "host/host_log.h"
#include "host/host_window.h"
#include "host/role_choice.h"
#include "host/task_queue.h"
#include "platform/message.h"
#include "platform/sim/control.h"
#include "platform/window.h"

namespace hosttest {

using namespace platform;

// The shell's windows as a scene built them.
struct Shell {
  std::uint32_t pid = 0;
  std::uint32_t thread = 0;
  Hwnd progman;
  Hwnd defview;
  Hwnd container;  // where a host window should land
  std::vector<Lparam> spawn_requests;  // lParam of every 0x052C that reached Progman
};

class HostTest : public ::testing::Test {
 public:
  void SetUp() override {
    base::clock::install_virtual(1'700'000'000'000);
    sim::reset();
    host::reset_host_registry_for_testing();
    host::reset_host_task_queues_for_testing();
    host::reset_host_window_for_testing();
    host::set_role_sources({});
    host::set_host_log_sink_for_testing([this](std::string_view line) {
      std::lock_guard<std::mutex> lk(log_mu_);
      log_.emplace_back(line);
    });
  }
  void TearDown() override {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    host::set_host_log_sink_for_testing({});
    host::reset_host_window_for_testing();
  }

  std::vector<std::string> log_lines() {
    std::lock_guard<std::mutex> lk(log_mu_);
    return log_;
  }
  bool logged(std::string_view needle) {
    auto lines = log_lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != l.npos; });
  }

  // A window of the shell process.
  Hwnd shell_window(Shell& s, std::string cls, Hwnd parent = {}, bool at_bottom = false, Rect rect = {0, 0, 1920, 1080}) {
    sim::ForeignWindow w;
    w.thread_id = s.thread;
    w.class_name = std::move(cls);
    w.style = kWsVisible | (parent ? kWsChild : 0);
    w.rect = rect;
    w.parent = parent;
    w.at_bottom = at_bottom;
    return sim::create_foreign_window(w);
  }

  // Progman that records its 0x052C requests; nothing else.
  Shell bare_progman() {
    auto s = std::make_unique<Shell>();
    s->pid = sim::add_process("explorer.exe");
    s->thread = sim::main_thread_of(s->pid);
    s->progman = shell_window(*s, "Progman");
    Shell* raw = s.get();
    sim::set_foreign_handler(s->progman, [raw](Hwnd, std::uint32_t msg, Wparam, Lparam l) -> Lresult {
      if (msg == 0x052C) {
        std::lock_guard<std::mutex> lk(spawn_mu());
        raw->spawn_requests.push_back(l);
      }
      return 0;
    });
    shells_.push_back(std::move(s));
    return *raw;
  }
  // The requests recorded for the shell whose Progman is `progman`.
  std::vector<Lparam> spawn_requests(Hwnd progman) {
    std::lock_guard<std::mutex> lk(spawn_mu());
    for (auto& s : shells_) {
      if (s->progman == progman) return s->spawn_requests;
    }
    return {};
  }

  // The raised model: the icon view and the wallpaper WorkerW are both children of Progman, the WorkerW
  // below the icon view.
  Shell raised_shell() {
    Shell s = bare_progman();
    s.defview = shell_window(s, "SHELLDLL_DefView", s.progman);
    s.container = shell_window(s, "WorkerW", s.progman, /*at_bottom=*/true);
    return s;
  }
  // The classic model: a top-level WorkerW holds the icon view, the wallpaper WorkerW is the top-level
  // window after it, Progman is last.
  Shell classic_shell() {
    Shell s = bare_progman();
    s.container = shell_window(s, "WorkerW");
    const Hwnd icons_host = shell_window(s, "WorkerW");  // on top of the empty one
    s.defview = shell_window(s, "SHELLDLL_DefView", icons_host);
    return s;
  }

  // Starts a host thread; the report arrives on the answered receiver.
  base::Receiver<host::HostStartReport> start_host(std::optional<std::string> display_id = std::nullopt) {
    auto [tx, rx] = base::oneshot<host::HostStartReport>();
    start_host_with(std::move(tx), std::move(display_id));
    return std::move(rx);
  }
  void start_host_with(base::OneShotSender<host::HostStartReport> tx, std::optional<std::string> display_id) {
    const std::string name(display_id ? host::kDisplayPondThreadName : host::kMainHostThreadName);
    auto h = base::spawn(name, [tx = std::move(tx), display_id]() mutable {
      host::host_thread_main({"/dist", "0.1.0", std::move(tx), display_id});
    });
    ASSERT_TRUE(h.has_value());
    threads_.push_back(std::move(*h));
  }

  // Moves virtual time until the report arrives (or `limit_ms` of virtual time passed).
  std::optional<host::HostStartReport> await_report(base::Receiver<host::HostStartReport>& rx,
                                                    std::int64_t limit_ms = 120'000) {
    for (std::int64_t waited = 0; waited <= limit_ms; waited += 100) {
      base::clock::run_until_idle();
      auto got = rx.try_recv();
      if (got) return std::move(*got);
      if (got.error() == base::RecvError::Disconnected) return std::nullopt;
      base::clock::advance(100);
    }
    return std::nullopt;
  }

  void join_hosts() {
    for (auto& t : threads_) {
      if (t.joinable()) {
        EXPECT_TRUE(t.join());
      }
    }
  }

 private:
  static std::mutex& spawn_mu() {
    static std::mutex mu;
    return mu;
  }
  std::mutex log_mu_;
  std::vector<std::string> log_;
  std::vector<std::unique_ptr<Shell>> shells_;
  std::vector<base::JoinHandle> threads_;
};

}  // namespace hosttest

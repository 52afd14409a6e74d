// The contract tests: platform tests that describe Windows behaviour, compiled against the simulation (in
// test_platform, on Linux) and against the real Windows backend (test_contract, run under Wine). What each
// backend needs to stage a case (a box answered by the user, a mouse move by the user) goes through the few
// helpers below; everything else is the platform interface itself.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/thread.h"
#include "platform/types.h"

namespace contract {

enum class Backend { Simulation, Wine, Windows };
Backend backend();

// The behaviours Wine does not model faithfully. Each case that meets one is skipped there, with the reason
// this one list gives; on Windows it runs.
//
// Calls the backend makes that have no contract test at all, because Wine 8 has no working version of them
// (measured): power and session notifications (registration succeeds, nothing is ever sent), DWM cloaking
// (E_NOTIMPL), per-monitor-v2 DPI awareness (fails with 87) and so any second monitor or DPI other than 96,
// raw input (unreliable), GetCursorPos after an injected absolute move. Outside the platform a file name
// holding a lone surrogate cannot be made. WinHTTP against a local HTTPS server is not tested:
// the server's certificate would have to be trusted by the Wine prefix.
enum class WineGap {
  FirstPipeInstance,        // FILE_FLAG_FIRST_PIPE_INSTANCE is ignored: a second server of a name is not refused
  MissingWindowErrorCodes,  // other error codes for an unknown class and for calls on a destroyed window
  FileOperation,            // the shell's file operation object is a stub
  WatchedFolderRemoval,     // a change notification on a removed folder keeps waiting
  UiAutomation,             // UI Automation's class is not registered
  ConcurrentAppends,        // appends through separate FILE_APPEND_DATA handles are not atomic
};
std::string_view wine_gap_reason(WineGap gap);

#define CONTRACT_SKIP_ON_WINE(gap)                                               \
  do {                                                                           \
    if (contract::backend() == contract::Backend::Wine) {                        \
      GTEST_SKIP() << "Wine cannot model this: " << contract::wine_gap_reason(gap); \
    }                                                                            \
  } while (0)

// What the Windows backend itself does not have yet: a case that needs one is skipped under Wine and on
// Windows alike, since the backend answers without asking the system. This list is the account of what the
// Windows program does not do.
enum class NotBuiltOnWindows {
  WebView,  // no WebView2 binding: no web view, and so no framework window (each hosts one)
};
std::string_view not_built_reason(NotBuiltOnWindows what);

#define CONTRACT_SKIP_NOT_BUILT_ON_WINDOWS(what)                                          \
  do {                                                                                    \
    if (contract::backend() != contract::Backend::Simulation) {                           \
      GTEST_SKIP() << "not built on Windows: " << contract::not_built_reason(what);       \
    }                                                                                     \
  } while (0)

// A fresh scene on the simulation (its registry in a folder of its own); nothing on Windows.
class ContractTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// Runs `body` on a thread of its own and waits for its answer (mutex ownership and COM apartments belong to a
// thread).
template <class F>
auto on_other_thread(F body) {
  auto [tx, rx] = base::oneshot<decltype(body())>();
  auto h = base::spawn("contract-other", [body = std::move(body), tx = std::move(tx)]() mutable { tx.send(body()); });
  EXPECT_TRUE(h.has_value());
  auto got = rx.recv();
  if (h) h->join();
  return std::move(*got);
}

// A name no other run of the tests uses at the same time ("<prefix>-<pid>-<counter>").
std::string unique_name(std::string_view prefix);

// Answers the next message box of this process with `button` as its user would, from another thread, once
// the box is open. The returned function waits until that happened (true) or gave up after 20 s (false).
std::function<bool()> answer_next_message_box(int button);

// Moves the mouse to `p` as its user would (an injected event that low-level hooks see).
void inject_mouse_move(platform::Point p);

}  // namespace contract

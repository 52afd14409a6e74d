// The command relay: the poll script in a stand-in panel page (Node.js), the stamp of each value, the
// repeat test, the sequence across a wall clock that steps back, the routes and the log line.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "commands/cmd_relay.h"
#include "core/attach_log.h"
#include "host/coordinator.h"
#include "node_harness.h"
#include "platform/env.h"

namespace {

// Node script for the harness: it loads the poll script under test from argv[2]. For each page it
// builds a fresh vm context whose localStorage reads a plain object, or throws when asked to. Its
// framework invoke records each call and returns a rejected promise. Every poll of a page runs the
// script in that page's context, so values it leaves on the window, such as __yibCmdRelayLast,
// carry over to the next poll.
constexpr std::string_view kPollHarness = R"JS(
'use strict';
const vm = require('vm');
const fs = require('fs');
const assert = require('assert');
const script = fs.readFileSync(process.argv[2], 'utf8');

// One document of a panel: its local storage and, unless `api` is false, the framework's page API.
function page({ api = true, storage = {}, throws = false } = {}) {
  const calls = [];
  const win = {};
  win.window = win;
  win.localStorage = { getItem(k) { if (throws) throw new Error('denied'); return k in storage ? storage[k] : null; } };
  if (api) win.__YIB_FRAMEWORK__ = { core: { invoke(cmd, args) { calls.push([cmd, args]); return Promise.reject(new Error('x')); } } };
  const ctx = vm.createContext(win);
  return { win, calls, storage, poll: () => vm.runInContext(script, ctx) };
}

const cases = {
  // The first poll only remembers; a change is relayed once; the same value again is not.
  relays_changes_once() {
    const p = page({ storage: { 'yib.cmd.v1': 'old' } });
    assert.strictEqual(p.poll(), 0);
    assert.strictEqual(p.win.__yibCmdRelayLast, 'old');
    assert.strictEqual(p.poll(), 0);
    p.storage['yib.cmd.v1'] = '{"name":"shop.buyRod","value":1}';
    assert.strictEqual(p.poll(), 1);
    assert.strictEqual(p.poll(), 0);
    assert.strictEqual(JSON.stringify(p.calls), JSON.stringify([['yib_cmd_relay', { json: '{"name":"shop.buyRod","value":1}' }]]));
  },
  // A missing key at the first poll is the baseline: the first value written after it is relayed. An
  // empty value yields 0 and is never relayed, but the value after it is.
  empty_values() {
    const p = page();
    assert.strictEqual(p.poll(), 0);
    assert.strictEqual(p.win.__yibCmdRelayLast, '');
    p.storage['yib.cmd.v1'] = 'first';
    assert.strictEqual(p.poll(), 1);
    p.storage['yib.cmd.v1'] = '';
    assert.strictEqual(p.poll(), 0);
    p.storage['yib.cmd.v1'] = 'first';
    assert.strictEqual(p.poll(), 1);
    assert.strictEqual(JSON.stringify(p.calls.map((c) => c[1].json)), JSON.stringify(['first', 'first']));
  },
  // Without the framework's API the change is remembered and -1 yielded; a throwing page yields -2.
  no_api_and_failures() {
    const p = page({ api: false, storage: { 'yib.cmd.v1': 'a' } });
    assert.strictEqual(p.poll(), 0);
    p.storage['yib.cmd.v1'] = 'b';
    assert.strictEqual(p.poll(), -1);
    assert.strictEqual(p.win.__yibCmdRelayLast, 'b');
    assert.strictEqual(page({ throws: true }).poll(), -2);
  },
};
)JS";

class PollScript : public ::testing::TestWithParam<const char*> {};

TEST_P(PollScript, RunsInAStandInPanel) {
  const auto node = node_harness::find_node();
  // Skipping instead of failing keeps the suite passing on machines without Node, but then nothing
  // of the script is checked.
  if (!node) GTEST_SKIP() << "node (Node.js) is not on PATH: the poll script is not run";
  // The run gets the script under test, the harness and the case name. Status 0 means all of that
  // case's asserts held; otherwise the output is printed.
  const node_harness::NodeRun run =
      node_harness::run_case(*node, "relay-poll", commands::cmd_relay_poll_script(), kPollHarness, GetParam());
  EXPECT_EQ(run.status, 0) << run.output;
}

// Each name must match a key of the harness's cases table, and it also becomes the test's suffix.
INSTANTIATE_TEST_SUITE_P(Cases, PollScript, ::testing::Values("relays_changes_once", "empty_values", "no_api_and_failures"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// Objects get "n" set to the number, replacing any earlier n and written first. null becomes an
// object holding only n. Arrays, strings, numbers and non-JSON text pass through unchanged.
TEST(CmdRelayStamp, ObjectsAndNullCarryTheNumberOtherValuesGoOnUnchanged) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {R"({"name":"shop.buyRod","value":1})", R"({"n":7,"name":"shop.buyRod","value":1})"},
      {R"({"n":1,"name":"x"})", R"({"n":7,"name":"x"})"},
      {"null", R"({"n":7})"},
      {"plain text", "plain text"},
      {"[1,2]", "[1,2]"},
      {R"("s")", R"("s")"},
      {"12", "12"},
  };
  for (const auto& c : cases) EXPECT_EQ(commands::stamp_relayed_command(c.in, 7), c.out) << c.in;
}

// Each test starts with a virtual clock and multi-display mode off, resets the relay, host
// registry and attach log, and captures both the log echo and every value the relay stores.
class CmdRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first stamp equals the clock's milliseconds, so starting at kStartMs makes the expected
    // numbers exact.
    base::clock::install_virtual(kStartMs);
    platform::env::set("YIB_MULTIDISPLAY_EXPERIMENTAL", "0");
    // Without this reset, a last value or stamp left by another test could drop or renumber this
    // test's values.
    commands::reset_cmd_relay_for_testing();
    host::reset_host_registry_for_testing();
    app::reset_attach_log_for_testing();
    // Lines are kept without prefix and newline so lines_with matches bare messages; mu_ is shared
    // with the store callback.
    app::set_echo_sink_for_testing([this](std::string_view line) {
      // The echo is "[yib] <message>\n".
      if (line.starts_with("[yib] ")) line.remove_prefix(6);
      if (line.ends_with('\n')) line.remove_suffix(1);
      std::lock_guard<std::mutex> lk(mu_);
      log_.emplace_back(line);
    });
    // The first service answers whether the host is active. The second receives each write: it
    // checks the key and that force is set, then keeps the value for numbers().
    commands::set_cmd_relay_services({[this] { return active_; },
                                      [this](std::string_view key, std::string_view value, bool force) {
                                        std::lock_guard<std::mutex> lk(mu_);
                                        EXPECT_EQ(key, "yib.cmd.v1");
                                        EXPECT_TRUE(force);
                                        stored_.emplace_back(value);
                                        return std::string("script");
                                      }});
  }
  // Both callbacks capture this, so they are cleared before the fixture goes away.
  void TearDown() override {
    app::set_echo_sink_for_testing({});
    commands::set_cmd_relay_services({});
    platform::env::remove("YIB_MULTIDISPLAY_EXPERIMENTAL");
  }

  // Reads n from each stored value in order. A value that does not parse, has no n, or has an n
  // that is not a u64 gives 0, which no expected stamp equals.
  std::vector<std::uint64_t> numbers() {
    std::vector<std::uint64_t> out;
    for (const std::string& s : stored_) {
      auto v = json::parse(s);
      const json::Value* n = v ? v->find("n") : nullptr;
      out.push_back(n && n->as_number() ? n->as_number()->as_u64().value_or(0) : 0);
    }
    return out;
  }
  std::vector<std::string> lines_with(std::string_view part) {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<std::string> out;
    for (const std::string& l : log_) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  // Start of the virtual wall clock in milliseconds; the first relayed value is stamped with it.
  static constexpr std::int64_t kStartMs = 1'773'144'000'000;
  // Read by the active-host service; clearing it makes the relay store nothing.
  bool active_ = true;
  std::mutex mu_;
  std::vector<std::string> stored_;
  std::vector<std::string> log_;
};

TEST_F(CmdRelay, RelaysEachNewValueOnceWithRisingNumbersEvenWhenTheClockStepsBack) {
  active_ = false;
  commands::yib_cmd_relay(R"({"name":"a"})");
  // The inactive call is not remembered either: the same value is relayed at the next call.
  EXPECT_TRUE(stored_.empty());  // the host is not the wallpaper yet
  active_ = true;

  commands::yib_cmd_relay(R"({"name":"a"})");
  commands::yib_cmd_relay(R"({"name":"a"})");  // a repeat, from any window: dropped
  // The clock has not moved, yet b gets t0 + 1, one above the last stamp.
  commands::yib_cmd_relay(R"({"name":"b"})");  // the same millisecond
  commands::yib_cmd_relay(R"({"name":"a"})");  // equal to an earlier value but not the last: relayed again
  // With the wall clock a minute behind, c is stamped t0 + 3, one above the last stamp, not the
  // clock's value.
  base::clock::step_wall_clock(-60'000);
  commands::yib_cmd_relay(R"({"name":"c"})");
  (void)base::clock::advance(5);
  // Five milliseconds later the clock is still below the last stamp, so d gets t0 + 4.
  commands::yib_cmd_relay(R"({"name":"d"})");
  const std::uint64_t t0 = kStartMs;
  EXPECT_EQ(numbers(), (std::vector<std::uint64_t>{t0, t0 + 1, t0 + 2, t0 + 3, t0 + 4}));
  // One line per relayed value; the inactive call and the dropped repeat log none.
  EXPECT_EQ(lines_with("cmd_relay pushed_to_wallpaper").size(), 5u);
}

TEST_F(CmdRelay, TheLogLineIsCutAtAWholeCharacterEscapedAndRedacted) {
  // 26 three-byte characters are 78 bytes; the 27th spans bytes 78..80, so only 26 are logged.
  std::string chinese;
  for (int i = 0; i < 30; ++i) chinese += "鱼";
  // Thirty characters make 90 bytes, so the logged text must be cut.
  commands::yib_cmd_relay(chinese);
  std::string head;
  for (int i = 0; i < 26; ++i) head += "鱼";
  EXPECT_EQ(lines_with("pushed_to_wallpaper"), std::vector<std::string>{"cmd_relay pushed_to_wallpaper " + head});

  // The newline would otherwise start a second log line, and the token's value must be masked.
  commands::yib_cmd_relay("{\"token\":\"abc\"}\n[1] forged line");
  const auto lines = lines_with("pushed_to_wallpaper");
  ASSERT_EQ(lines.size(), 2u);
  // The newline became a space and the token value ***, even though the whole value is not valid
  // JSON.
  EXPECT_EQ(lines[1], R"(cmd_relay pushed_to_wallpaper {"token":"***"} [1] forged line)");
}

TEST_F(CmdRelay, GameCommandsWithoutALeaseHolderAreDroppedInMultiDisplayMode) {
  platform::env::set("YIB_MULTIDISPLAY_EXPERIMENTAL", "1");
  commands::yib_cmd_relay(R"({"name":"shop.buyRod","value":1})");
  // With no game lease holder registered, the game command is logged once as unavailable and gets
  // no pushed line.
  EXPECT_EQ(lines_with("cmd_relay"), std::vector<std::string>{"cmd_relay game_unavailable OWNER_MISSING"});
  // Other commands go to the main host's page (dropped by the queue here, as no host runs) and are logged.
  commands::yib_cmd_relay(R"({"name":"ui.open"})");
  EXPECT_EQ(lines_with("pushed_to_wallpaper").size(), 1u);
}

}  // namespace

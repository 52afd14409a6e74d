// The program's wiring as a real run leaves it: the entry started with its default services (nothing
// injected) on the simulated desktop, with and without a usable profile folder; once set-up has run, every
// slot of every services record is filled, or on the one list of slots whose operations are not built yet
// and then really empty.
//
// Each run happens in a child process of this test (a death-test child), so the program's process-wide
// state never meets another test.
#include "app/wiring.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/entry.h"
#include "base/clock.h"
#include "base/thread.h"
#include "core/shell_callbacks.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/sim/control.h"
#include "platform/sim/shell_control.h"

namespace {

namespace stdfs = std::filesystem;

struct RunMode {
  const char* name;
  bool user_profile;  // false: USERPROFILE unset, APPDATA set (the roaming-folder fallback)
};

// In the child: the program's entry on its main thread until every thread waits; then the slots. Ends the
// child with 0 when the wiring holds, else 1 after naming each slot that breaks it.
[[noreturn]] void run_and_check(const RunMode& mode, const stdfs::path& root) {
  namespace env = platform::env;
  stdfs::create_directories(root / "run");
  stdfs::create_directories(root / "appdata");
  (void)env::set("XDG_RUNTIME_DIR", (root / "run").string());
  (void)env::set("HOME", root.string());
  (void)env::set("YIB_DIST_DIR", std::string(YIB_SOURCE_DIR) + "/tests/fixtures/dist");
  (void)env::set("APPDATA", (root / "appdata").string());
  if (mode.user_profile) {
    (void)env::set("USERPROFILE", root.string());
  } else {
    (void)env::remove("USERPROFILE");
  }

  base::clock::install_virtual(base::clock::unix_ms());
  platform::sim::start_shell();
  const std::vector<std::string> args{"quillmere"};
  platform::process::set_args_for_testing(args);
  auto main_thread = base::spawn("main", [args] { (void)app::run_entry(args, app::default_entry_services()); });
  if (!main_thread || !base::clock::run_until_idle(std::chrono::seconds(30))) {
    std::fprintf(stderr, "the program did not start and settle\n");
    ::_exit(2);
  }
  main_thread->detach();

  int bad = 0;
  auto fail = [&bad](const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    ++bad;
  };
  if (!app::shell_callbacks()) fail("set-up did not register the shell's callback table");
  const auto listed = app::slots_not_built_yet();
  std::set<std::string> seen;
  for (const app::WiredSlot& slot : app::wired_slots()) {
    seen.insert(slot.name);
    const bool not_built = std::find(listed.begin(), listed.end(), slot.name) != listed.end();
    if (!slot.filled && !not_built) fail("empty slot not on the not-built list: " + slot.name);
    if (slot.filled && not_built) fail("filled slot still on the not-built list: " + slot.name);
  }
  for (std::string_view name : listed) {
    if (!seen.contains(std::string(name))) fail("the not-built list names no slot: " + std::string(name));
  }
  std::fflush(stderr);
  ::_exit(bad == 0 ? 0 : 1);
}

TEST(WiringDeathTest, EverySlotIsFilledOrListedAsNotBuiltInEveryRunMode) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The child runs this body again from the top; it finds the parent's folder in its environment.
  std::string base = platform::env::get_value("YIB_WIRING_TEST_ROOT").value_or("");
  if (base.empty()) {
    base = (stdfs::temp_directory_path() / ("yib-wiring-" + std::to_string(::getpid()))).string();
    ASSERT_TRUE(platform::env::set("YIB_WIRING_TEST_ROOT", base));
  }
  for (const RunMode mode : {RunMode{"profile", true}, RunMode{"roaming_fallback", false}}) {
    SCOPED_TRACE(mode.name);
    const stdfs::path root = stdfs::path(base) / mode.name;
    stdfs::remove_all(root);
    EXPECT_EXIT(run_and_check(mode, root), ::testing::ExitedWithCode(0), "");
  }
  stdfs::remove_all(base);
  (void)platform::env::remove("YIB_WIRING_TEST_ROOT");
}

}  // namespace

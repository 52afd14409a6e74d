/*
 * Checks the POSIX process layer against the real kernel and against pure helpers: the running
 * test's own pid, path and start time, argument handling, opening and waiting on a peer started
 * from posix_peer, spawning with exact arguments and Windows-style errors, and the command-line
 * quoting and /proc parsing routines. Tests that install a spawn or exit hook clear it before they
 * end, so later tests reach the real calls. A peer a test starts is ended by PeerScope, and
 * temporary files get names from unique_name.
 */
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "platform/kobj.h"
#include "platform/posix/proc_fs.h"
#include "platform/process.h"
#include "posix_peer.h"

namespace process = platform::process;
using posix_test::peer_path;

namespace {

// Reads the whole file as bytes, so the NULs the echo-args peer writes survive the comparison; a
// file that cannot be opened yields an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Only builds the path and creates nothing; unique_name adds the pid and a counter, so tests and
// parallel test processes never share a file.
std::filesystem::path temp_file(std::string_view stem) {
  return std::filesystem::temp_directory_path() / posix_test::unique_name(stem);
}

// A pid above the kernel's limit: certain to name no process.
process::Pid absent_pid() {
  // std::stoul throws if the file does not start with a number, which fails the test instead of
  // returning a made-up pid.
  const std::string max = platform::posix::read_text_file("/proc/sys/kernel/pid_max").text;
  return static_cast<process::Pid>(std::stoul(max)) + 1;
}

}  // namespace

TEST(PosixProcess, OwnIdentityAndCreationTime) {
  EXPECT_EQ(process::current_pid(), static_cast<process::Pid>(::getpid()));
  auto exe = process::current_exe_path();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(exe->filename(), "test_platform");

  auto created = process::current_creation_unix_ms();
  ASSERT_TRUE(created.has_value()) << created.error().full_text();
  const std::int64_t now = base::clock::unix_ms();
  EXPECT_LE(*created, now + 1000);  // btime has whole seconds
  EXPECT_GT(*created, now - 600'000);
  // The pid-based lookup and the self query must agree to the millisecond.
  EXPECT_EQ(process::creation_unix_ms(process::current_pid()).value_or(-1), *created);
}

TEST(PosixProcess, ArgumentsComeFromTheCommandLineUntilHandedOver) {
  // Before any override, args() reads the real command line, whose first element is this test
  // binary.
  const std::vector<std::string> from_kernel = process::args();
  ASSERT_FALSE(from_kernel.empty());
  EXPECT_TRUE(from_kernel[0].ends_with("test_platform"));

  // After the override, args() returns the given list exactly, keeping the empty entry and the one
  // with a blank.
  process::set_args_for_testing({"prog", "--autostart", "", "a b"});
  EXPECT_EQ(process::args(), (std::vector<std::string>{"prog", "--autostart", "", "a b"}));
}

TEST(PosixProcess, NoSuchProcessIsInvalidParameter) {
  // Three kinds of absent pid: 0, one past pid_max, and a value above any pid_max.
  for (process::Pid pid : {process::Pid{0}, absent_pid(), process::Pid{4'000'000'000u}}) {
    SCOPED_TRACE(pid);
    auto opened = process::open_process(pid, process::kSynchronize);
    ASSERT_FALSE(opened.has_value());
    // An absent process is reported with the invalid-parameter code, both through
    // is_no_such_process and in the message text.
    EXPECT_TRUE(process::is_no_such_process(opened.error()));
    EXPECT_EQ(opened.error().text(), "The parameter is incorrect. (os error 87)");
    EXPECT_EQ(process::image_path(pid).error().code, platform::kErrorInvalidParameter);
    EXPECT_EQ(process::creation_unix_ms(pid).error().code, platform::kErrorInvalidParameter);
  }
}

TEST(PosixProcess, WaitingOnAChildReturnsWhenItEnds) {
  posix_test::RuntimeDirScope runtime;
  const std::string release = posix_test::unique_name("release");
  auto event = platform::kobj::create_named_event(release, false);
  ASSERT_TRUE(event.has_value());
  const std::int64_t before = base::clock::unix_ms();
  // In wait-event mode the peer blocks on the named event, which lives in the runtime folder set
  // up above.
  auto pid = process::spawn_detached(peer_path(), {"wait-event", release});
  ASSERT_TRUE(pid.has_value()) << pid.error().full_text();
  // Created right after the spawn, so the peer is killed even if a later assertion ends the test
  // before the event is set.
  posix_test::PeerScope peer(*pid);

  auto handle = process::open_process(*pid, process::kSynchronize);
  ASSERT_TRUE(handle.has_value()) << handle.error().full_text();
  EXPECT_EQ(process::handle_pid(*handle), *pid);
  EXPECT_EQ(process::image_name(*pid).value_or(""), "posix_peer");
  EXPECT_EQ(process::image_path(*pid).value_or(""), peer_path());
  EXPECT_EQ(process::process_snapshot()[*pid], "posix_peer");
  const std::int64_t created = process::creation_unix_ms(*pid).value_or(0);
  // The one-second margins on both sides allow for the whole-second boot time the value is built
  // from.
  EXPECT_GE(created, before - 1000);
  EXPECT_LE(created, base::clock::unix_ms() + 1000);

  // The peer is still blocked, so a 20 ms wait times out; setting the event releases it, and the
  // infinite wait returns once it has exited.
  EXPECT_EQ(process::wait_process(*handle, 20).value(), process::WaitOutcome::TimedOut);
  ASSERT_TRUE(platform::kobj::set_event(event->handle).has_value());
  EXPECT_EQ(process::wait_process(*handle, process::kInfinite).value(), process::WaitOutcome::Signalled);
  // A wait on an ended process answers at once, as often as asked.
  EXPECT_EQ(process::wait_process(*handle, 0).value(), process::WaitOutcome::Signalled);
}

TEST(PosixProcess, WaitNeedsSynchronizeAccess) {
  // Opened with query rights only, without kSynchronize.
  auto handle = process::open_process(process::current_pid(), process::kProcessQueryLimitedInformation);
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(process::wait_process(*handle, 0).error().code, platform::kErrorAccessDenied);
}

TEST(PosixProcess, SpawnPassesEveryArgumentUnchanged) {
  const auto out = temp_file("args");
  // Each argument needs quoting or escaping of some kind: an empty one, blanks, a quote, a
  // trailing backslash, an equals sign and non-ASCII text.
  const std::vector<std::string> args = {"echo-args", out.string(), "--autostart", "", "a b", "q\"uote", "back\\",
                                         "--weather=rain", "中文"};
  auto code = process::spawn_and_wait(peer_path(), args);
  ASSERT_TRUE(code.has_value()) << code.error().full_text();
  EXPECT_EQ(*code, 0u);
  std::string expected;
  // The peer writes every argument after its mode and output path, each followed by a NUL; here
  // that is indexes 2 to 8, and the empty argument shows up as a lone NUL.
  for (std::size_t i = 2; i < args.size(); ++i) expected += args[i] + '\0';
  EXPECT_EQ(read_file(out), expected);
  std::filesystem::remove(out);
}

TEST(PosixProcess, SpawnFailuresCarryTheCallsError) {
  const std::filesystem::path missing = "/nonexistent/quillmere-peer";
  EXPECT_EQ(process::spawn_detached(missing, {}).error().code, platform::kErrorFileNotFound);
  EXPECT_EQ(process::spawn_and_wait(missing, {}).error().code, platform::kErrorFileNotFound);
  const auto plain = temp_file("not-a-program");
  // The temporary stream writes and closes at the end of this statement, leaving a plain file
  // whose default mode has no execute bit.
  std::ofstream(plain) << "data";  // no execute permission
  auto denied = process::spawn_detached(plain, {});
  // Removed before the checks, so a failing ASSERT below does not leave the file behind.
  std::filesystem::remove(plain);
  ASSERT_FALSE(denied.has_value());
  // Spawn errors name the Windows call even on POSIX.
  EXPECT_EQ(denied.error().call, "CreateProcessW");
  EXPECT_EQ(denied.error().code, platform::kErrorAccessDenied);
}

TEST(PosixProcess, ExitFlushesStdioAndReturnsTheCode) {
  const auto out = temp_file("exit");
  // In exit mode the peer writes "bye" through stdio and exits with 101; finding the text in the
  // file shows buffered output was flushed before the exit.
  auto code = process::spawn_and_wait(peer_path(), {"exit", "101", out.string()});
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 101u);
  EXPECT_EQ(read_file(out), "bye");
  std::filesystem::remove(out);
}

TEST(PosixProcess, ExitHookInterceptsTheExit) {
  int seen = -1;
  // The hook records the code, and exit_process then throws ExitInterceptedForTesting instead of
  // ending the process; clearing the hook afterwards restores real exits.
  process::set_exit_hook_for_testing([&](int code) { seen = code; });
  try {
    process::exit_process(1);
    FAIL() << "exit_process returned";
  } catch (const process::ExitInterceptedForTesting& e) {
    EXPECT_EQ(e.code, 1);
  }
  process::set_exit_hook_for_testing(nullptr);
  EXPECT_EQ(seen, 1);
}

TEST(PosixProcess, SpawnHookSeesTheWindowsCommandLine) {
  std::vector<process::SpawnRequest> seen;
  process::set_spawn_hook_for_testing([&](const process::SpawnRequest& r) -> platform::SysResult<process::Pid> {
    seen.push_back(r);
    return 42;
  });
  // The hook's 42 comes back and nothing is started; the request carries the raw args and the
  // built command line, where the path and "a b" are quoted because they hold blanks.
  EXPECT_EQ(process::spawn_detached("/opt/Quill mere/quillmere", {"--autostart", "a b"}).value_or(0), 42u);
  process::set_spawn_hook_for_testing(nullptr);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].args, (std::vector<std::string>{"--autostart", "a b"}));
  EXPECT_EQ(seen[0].command_line, "\"/opt/Quill mere/quillmere\" --autostart \"a b\"");
}

TEST(PosixProcess, CommandLineQuotingRoundTripsThroughWindowsParsing) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{}, "prog"},
      {{"plain", "--weather=rain"}, "prog plain --weather=rain"},
      {{""}, "prog \"\""},
      {{"a b", "tab\there"}, "prog \"a b\" \"tab\there\""},
      {{"say \"hi\""}, "prog \"say \\\"hi\\\"\""},
      {{"q\"uote"}, "prog q\\\"uote"},
      {{"C:\\dir\\"}, "prog C:\\dir\\"},               // trailing backslashes stay single unquoted
      {{"C:\\my dir\\"}, "prog \"C:\\my dir\\\\\""},  // but double before the closing quote
      {{"a\\\\\"b"}, "prog a\\\\\\\\\\\"b"},          // two backslashes then a quote: four, then \"
  };
  for (const Case& c : cases) {
    EXPECT_EQ(process::build_command_line("prog", c.args), c.line);
    // Windows' own split of the tail gives the arguments back.
    const std::string tail = c.line.size() > 4 ? c.line.substr(5) : "";
    EXPECT_EQ(process::split_command_line_tail(tail), c.args) << c.line;
  }
  // Tails written by hand: quotes group inside an argument, "" inside quotes is a quote, runs of blanks
  // separate once.
  EXPECT_EQ(process::split_command_line_tail(R"(/select,"C:\Users\Smith, John\Desktop\a b.txt")"),
            (std::vector<std::string>{R"(/select,C:\Users\Smith, John\Desktop\a b.txt)"}));
  // Trace: the first quote opens a group, each "" inside it gives one quote and the last quote
  // closes, giving say "hi"; backslashes not before a quote stay literal, so x\\y keeps both;
  // blank runs at either end add no empty arguments.
  EXPECT_EQ(process::split_command_line_tail(R"(  "say ""hi"""   x\\y  )"),
            (std::vector<std::string>{R"(say "hi")", R"(x\\y)"}));
}

TEST(PosixProcess, ACommandLineTailReachesTheHandlerAsWritten) {
  std::vector<process::SpawnRequest> seen;
  process::set_spawn_hook_for_testing([&](const process::SpawnRequest& r) {
    seen.push_back(r);
    return platform::SysResult<process::Pid>(7u);
  });
  // The tail is appended after the quoted path unchanged, while args holds its Windows split,
  // where the quotes join "/d,e/f g.txt" into the one argument.
  EXPECT_EQ(process::spawn_detached_command_line("/opt/Quill mere/explorer.exe", R"(/select,"/d,e/f g.txt")")
                .value_or(0),
            7u);
  process::set_spawn_hook_for_testing(nullptr);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].command_line, R"("/opt/Quill mere/explorer.exe" /select,"/d,e/f g.txt")");
  EXPECT_EQ(seen[0].args, (std::vector<std::string>{"/select,/d,e/f g.txt"}));
}

TEST(PosixProcess, PriorityAndDpiAwarenessAreRecorded) {
  // Both calls succeed, and the flags they set are read back through process_settings_for_testing.
  EXPECT_TRUE(process::set_priority_normal().has_value());
  EXPECT_TRUE(process::set_dpi_awareness_per_monitor_v2().has_value());
  const process::ProcessSettings s = process::process_settings_for_testing();
  EXPECT_TRUE(s.priority_normal);
  EXPECT_TRUE(s.dpi_per_monitor_v2);
}

TEST(PosixProcess, StatParsingSurvivesOddCommandNames) {
  namespace posix = platform::posix;
  // Field 22 is 12345 in each; the name may hold blanks and parentheses.
  const std::string tail = " S 1 1 1 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 12345 1000 10";
  // The name runs to the last ')', so a ") " inside it does not shift the fields; 12345 is field
  // 22 counting the pid as 1 and the name as 2.
  for (const std::string name : {"(bash)", "(a b) c)", "(x)"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(posix::parse_stat_start_ticks("42 " + name + tail), 12345u);
  }
  EXPECT_EQ(posix::parse_stat_comm("42 (a b) c)" + tail), "a b) c");
  // Too few fields after the name, or no parentheses at all, gives no value.
  EXPECT_FALSE(posix::parse_stat_start_ticks("42 (short) S 1 2").has_value());
  EXPECT_FALSE(posix::parse_stat_start_ticks("no parenthesis").has_value());

  EXPECT_EQ(posix::parse_boot_time("cpu 1 2\nbtime 1700000000\nprocesses 5\n"), 1700000000);
  EXPECT_FALSE(posix::parse_boot_time("cpu 1 2\n").has_value());
  // Worked: 250 ticks at 100 per second is 2.5 s, so boot at 1700000000 s gives 1700000000000 +
  // 2500 ms.
  EXPECT_EQ(posix::start_unix_ms(1700000000, 250, 100), 1700000002500);
  EXPECT_EQ(posix::start_unix_ms(-10, 100, 100), 0);  // before 1970 counts as 0

  // Worked: the five bytes a, NUL, NUL, b, NUL split at each NUL; the middle pair gives an empty
  // argument, and the last NUL ends "b" without adding another.
  EXPECT_EQ(posix::split_cmdline(std::string("a\0\0b\0", 5)), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(posix::strip_deleted_suffix("/usr/bin/x (deleted)"), "/usr/bin/x");
}

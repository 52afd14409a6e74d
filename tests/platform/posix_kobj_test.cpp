/*
 * Checks named mutexes and events on POSIX, which live as files in a per-user runtime folder found
 * through platform::posix::runtime_dir. Each test opens a RuntimeDirScope so its objects land in a
 * folder of its own. A peer program started through process plays the other process and exits with
 * an error code that the test compares. Errors carry Windows-style codes and texts, as the
 * CreateMutexW access-denied text shows. The tests cover sharing across processes, ownership and
 * recursion, handles handed to started programs, folder permission checks, event rights, file-name
 * mapping and a creator that never finishes its set-up.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "platform/kobj.h"
#include "platform/posix/runtime_dir.h"
#include "platform/process.h"
#include "posix_peer.h"

namespace kobj = platform::kobj;
namespace process = platform::process;
using posix_test::peer_path;
using posix_test::unique_name;

namespace {

// Runs the peer to completion and returns its exit code. If the peer cannot be started, the
// failure is recorded and 999 is returned, so the caller's comparison fails too.
std::uint32_t run_peer(const std::vector<std::string>& args) {
  auto code = process::spawn_and_wait(peer_path(), args);
  EXPECT_TRUE(code.has_value()) << code.error().full_text();
  return code.value_or(999);
}

}  // namespace

TEST(PosixNamedMutex, SecondCreateInAnotherProcessSeesAlreadyExisted) {
  posix_test::RuntimeDirScope runtime;
  const std::string name = "Local\\" + unique_name("gate");

  // Created with initial ownership, so this process holds the mutex while the peer tries it.
  auto first = kobj::create_named_mutex(name, true);
  ASSERT_TRUE(first.has_value()) << first.error().full_text();
  EXPECT_FALSE(first->already_existed);
  // While this handle is open, the peer's create finds the name taken and exits with 183.
  EXPECT_EQ(run_peer({"try-mutex", name}), 183u);

  first->handle.reset();  // closing the only handle frees the name
  EXPECT_EQ(run_peer({"try-mutex", name}), 0u);
}

TEST(PosixNamedMutex, NameIsFreeAgainAfterTheHolderDies) {
  posix_test::RuntimeDirScope runtime;
  const std::string name = "Local\\" + unique_name("gate");
  const std::string ready = unique_name("ready");
  auto event = kobj::create_named_event(ready, false);
  ASSERT_TRUE(event.has_value()) << event.error().full_text();

  // The peer takes the mutex and then sets the ready event. Waiting up to 10 s on that event puts
  // the checks below after the take.
  auto pid = process::spawn_detached(peer_path(), {"hold-mutex", name, ready});
  ASSERT_TRUE(pid.has_value());
  posix_test::PeerScope peer(*pid);
  ASSERT_TRUE(kobj::wait_event(event->handle, 10'000).value_or(false)) << "the peer never took the mutex";

  auto second = kobj::create_named_mutex(name, true);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->already_existed);
  // A zero timeout gives up at once because the peer owns the mutex.
  EXPECT_EQ(kobj::wait_mutex(second->handle, 0).value(), kobj::WaitOutcome::TimedOut);
  // Dropping this handle first leaves the peer's as the only one, so the peer's death alone must
  // free the name.
  second->handle.reset();

  peer.kill();
  // The kill ends the peer by signal, and the mutex it held goes with it.
  ASSERT_EQ(process::wait_process(peer.handle(), 10'000).value(), process::WaitOutcome::Signalled);
  auto third = kobj::create_named_mutex(name, true);
  ASSERT_TRUE(third.has_value());
  // already_existed is false, so nothing of the dead holder's object kept the name.
  EXPECT_FALSE(third->already_existed);
}

// Handing a mutex to a started program leaves this process's descriptor closed on exec, so no other
// program it starts receives it; a value that is no open descriptor cannot be handed on.
TEST(PosixNamedMutex, AHandedMutexStaysOutOfOtherStarts) {
  posix_test::RuntimeDirScope runtime;
  auto gate = kobj::create_named_mutex(unique_name("gate"), true);
  ASSERT_TRUE(gate.has_value());
  const auto fd = kobj::mutex_native_handle(gate->handle);
  auto started = process::spawn_detached_inheriting(peer_path(), {"exit", "0"}, {fd});
  ASSERT_TRUE(started.has_value()) << started.error().full_text();
  // This process's own descriptor keeps FD_CLOEXEC after being handed on.
  EXPECT_NE(::fcntl(static_cast<int>(fd), F_GETFD) & FD_CLOEXEC, 0);
  // Duplicating and then closing yields a descriptor number that is no longer open. Spawning with
  // it fails with kErrorInvalidHandle.
  const int closed = ::dup(static_cast<int>(fd));
  ::close(closed);
  EXPECT_EQ(process::spawn_detached_inheriting(peer_path(), {"exit", "0"}, {static_cast<process::NativeHandle>(closed)})
                .error()
                .code,
            platform::kErrorInvalidHandle);
}

TEST(PosixNamedMutex, OwnershipWaitReleaseAndRecursion) {
  posix_test::RuntimeDirScope runtime;
  const std::string name = unique_name("restore-lock");

  // Created without ownership, so no one holds the mutex yet.
  auto a = kobj::create_named_mutex(name, false);
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->already_existed);
  // "Local\X" and "X" are one object; an existing mutex grants no initial ownership.
  auto b = kobj::create_named_mutex("Local\\" + name, true);
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(b->already_existed);
  // b never waited, so it does not own the mutex and cannot release it.
  EXPECT_EQ(kobj::release_mutex(b->handle).error().code, kobj::kErrorNotOwner);

  EXPECT_EQ(kobj::wait_mutex(a->handle, kobj::kInfinite).value(), kobj::WaitOutcome::Acquired);
  // The owner waiting again acquires at once and raises its hold count to two.
  EXPECT_EQ(kobj::wait_mutex(a->handle, 0).value(), kobj::WaitOutcome::Acquired);  // recursive
  // b waits 20 ms and gives up while a holds the mutex.
  EXPECT_EQ(kobj::wait_mutex(b->handle, 20).value(), kobj::WaitOutcome::TimedOut);
  ASSERT_TRUE(kobj::release_mutex(a->handle).has_value());
  EXPECT_EQ(kobj::wait_mutex(b->handle, 0).value(), kobj::WaitOutcome::TimedOut);  // still held once
  ASSERT_TRUE(kobj::release_mutex(a->handle).has_value());
  // After the second release, a's count reaches zero and b can take the mutex.
  EXPECT_EQ(kobj::wait_mutex(b->handle, 0).value(), kobj::WaitOutcome::Acquired);

  // Closing an owning handle gives the mutex up.
  b->handle.reset();
  // a acquires at once, though b never released the mutex.
  EXPECT_EQ(kobj::wait_mutex(a->handle, 0).value(), kobj::WaitOutcome::Acquired);

  // Names are case-sensitive; "Global\" is another namespace.
  EXPECT_FALSE(kobj::create_named_mutex("Local\\" + std::string("X") + name, true)->already_existed);
  EXPECT_FALSE(kobj::create_named_mutex("Global\\" + name, true)->already_existed);
  // An empty name is refused with kErrorInvalidParameter.
  EXPECT_EQ(kobj::create_named_mutex("", true).error().code, platform::kErrorInvalidParameter);
}

TEST(PosixNamedMutex, ARuntimeFolderOpenToOthersIsAccessDenied) {
  posix_test::RuntimeDirScope runtime;
  const std::filesystem::path folder = runtime.dir() / "quillmere";
  // The folder is made before any call, so the check meets one that the library did not create.
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  ::chmod(folder.c_str(), 0777);  // open to others: a squatter could have made it
  auto opened = kobj::create_named_mutex(unique_name("m"), true);
  ASSERT_FALSE(opened.has_value());
  // A runtime folder writable by others makes creation fail with kErrorAccessDenied. The error
  // text names CreateMutexW and os error 5.
  EXPECT_EQ(opened.error().code, platform::kErrorAccessDenied);
  EXPECT_EQ(opened.error().full_text(), "CreateMutexW: Access is denied. (os error 5)");
}

// The runtime folder found once is kept, but every call still sees what became of it: opened to others,
// removed, swapped for a link, or another folder named by the environment.
TEST(PosixNamedObjects, TheKeptRuntimeFolderIsCheckedAgainOnEveryCall) {
  posix_test::RuntimeDirScope runtime;
  const std::filesystem::path folder = runtime.dir() / "quillmere";
  // The first call finds the folder under the scope's directory and keeps it.
  auto first = platform::posix::runtime_dir("test");
  ASSERT_TRUE(first.has_value()) << first.error().full_text();
  EXPECT_EQ(*first, folder);

  ::chmod(folder.c_str(), 0777);
  auto open = platform::posix::runtime_dir("test");
  // Mode 0777 on the kept folder is refused on the next call; setting 0700 again makes it usable.
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().code, platform::kErrorAccessDenied);
  ::chmod(folder.c_str(), 0700);
  EXPECT_TRUE(platform::posix::runtime_dir("test").has_value());

  std::filesystem::remove_all(folder);
  // A removed folder is made again at the same path.
  EXPECT_EQ(platform::posix::runtime_dir("test").value_or(""), folder);
  EXPECT_TRUE(std::filesystem::is_directory(folder));

  std::filesystem::remove_all(folder);
  const std::filesystem::path elsewhere = runtime.dir() / "elsewhere";
  ASSERT_TRUE(std::filesystem::create_directory(elsewhere));
  ::chmod(elsewhere.c_str(), 0700);
  std::filesystem::create_directory_symlink(elsewhere, folder);
  // A link at the folder's path is refused, though its target is private with mode 0700.
  auto linked = platform::posix::runtime_dir("test");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().code, platform::kErrorAccessDenied);
  std::filesystem::remove(folder);

  posix_test::RuntimeDirScope other;
  // A new scope names another directory through the environment, and the next call follows it
  // instead of the kept folder.
  EXPECT_EQ(platform::posix::runtime_dir("test").value_or(""), other.dir() / "quillmere");
}

TEST(PosixNamedEvent, AnotherProcessOpensAndSetsIt) {
  posix_test::RuntimeDirScope runtime;
  // The pid in the name keeps concurrent test runs apart.
  const std::string name = "Local\\QuillmereOrganizerRecoveryReady-" + std::to_string(process::current_pid());
  auto event = kobj::create_named_event(name, false);
  ASSERT_TRUE(event.has_value()) << event.error().full_text();
  // Created with initial state false, so a zero wait reports it unset.
  EXPECT_FALSE(kobj::wait_event(event->handle, 0).value());

  // The peer opens the event by name and sets it, and the 10 s wait then sees the event set.
  EXPECT_EQ(run_peer({"set-event", name}), 0u);
  EXPECT_TRUE(kobj::wait_event(event->handle, 10'000).value());
  EXPECT_TRUE(kobj::wait_event(event->handle, 0).value());  // manual reset: stays set
}

TEST(PosixNamedEvent, OpenAnswersNotFoundAndRightsAreChecked) {
  posix_test::RuntimeDirScope runtime;
  const std::string name = unique_name("ready");
  // Opening a name with no event fails with kErrorFileNotFound, and the peer exits with that same
  // code.
  EXPECT_EQ(kobj::open_named_event(name, kobj::kEventModifyState).error().code, platform::kErrorFileNotFound);
  EXPECT_EQ(run_peer({"set-event", name}), platform::kErrorFileNotFound);

  auto created = kobj::create_named_event(name, false);
  ASSERT_TRUE(created.has_value());
  auto modify_only = kobj::open_named_event(name, kobj::kEventModifyState);
  ASSERT_TRUE(modify_only.has_value());
  // A handle opened with kEventModifyState only may set the event but not wait on it.
  EXPECT_EQ(kobj::wait_event(*modify_only, 0).error().code, platform::kErrorAccessDenied);
  auto sync_only = kobj::open_named_event(name, kobj::kSynchronize);
  ASSERT_TRUE(sync_only.has_value());
  // A handle opened with kSynchronize only may wait on the event but not set it.
  EXPECT_EQ(kobj::set_event(*sync_only).error().code, platform::kErrorAccessDenied);

  ASSERT_TRUE(kobj::set_event(*modify_only).has_value());
  // Setting through one handle is seen through another handle to the same event.
  EXPECT_TRUE(kobj::wait_event(*sync_only, 0).value());

  // Once every handle is closed the event is gone, though its file stays behind; a new one starts unset.
  created->handle.reset();
  modify_only->reset();
  sync_only->reset();
  // Opening finds nothing once the last handle has closed, even though the file remains.
  EXPECT_EQ(kobj::open_named_event(name, kobj::kSynchronize).error().code, platform::kErrorFileNotFound);
  auto again = kobj::create_named_event(name, false);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->already_existed);
  // The recreated event starts unset and does not carry the earlier set state.
  EXPECT_FALSE(kobj::wait_event(again->handle, 0).value());
}

TEST(PosixNamedObjects, NamesMapToSafeFileNames) {
  namespace posix = platform::posix;
  // Letters and dots pass through unchanged after the prefix.
  EXPECT_EQ(posix::safe_file_name("m-", "com.tarnwick.wallpaper.single"), "m-com.tarnwick.wallpaper.single");
  // '/', '\' and space become %-escapes of their byte values, so a name cannot reach another
  // folder.
  EXPECT_EQ(posix::safe_file_name("m-", "a/b\\c d"), "m-a%2Fb%5Cc%20d");
  EXPECT_EQ(posix::safe_file_name("m-", ".."), "m-..");
  // With no prefix a leading dot is escaped, so ".." cannot become the parent folder's name;
  // behind a prefix it stays as it is.
  EXPECT_EQ(posix::safe_file_name("", ".."), "%2E.");
  // Non-ASCII characters are escaped byte by byte in UTF-8.
  EXPECT_EQ(posix::safe_file_name("e-", "é"), "e-%C3%A9");
  const std::string long_name(300, 'x');
  const std::string mapped = posix::safe_file_name("m-", long_name);
  // A 300-character name becomes 180 characters, one separator and a 16-character tail: 180 + 1 +
  // 16 = 197.
  EXPECT_EQ(mapped.size(), 180u + 1 + 16);
  // Names that share their first 180 characters still map apart, so the tail depends on the rest
  // of the name.
  EXPECT_NE(mapped, posix::safe_file_name("m-", long_name + "y"));
}

// A creator holds its object's file alone only for its set-up. One that never finishes (a stopped process,
// or a file held by something not ours) makes the name busy after a bounded wait, for every way in; once it
// lets go, the name works again.
TEST(PosixNamedObjects, ASetUpThatNeverEndsMakesTheNameBusyInsteadOfHangingItsOpeners) {
  posix_test::RuntimeDirScope runtime;
  const std::string bare = unique_name("stalled");
  auto dir = platform::posix::runtime_dir("test");
  ASSERT_TRUE(dir.has_value());
  // Runs once for the mutex file with prefix 'm-' and once for the event file with prefix 'e-'.
  for (const char kind : {'m', 'e'}) {
    SCOPED_TRACE(kind);
    // Another open file description of the object's file holding byte 0 alone: what a stalled creator
    // leaves (the kernel tells open file descriptions apart, not processes).
    const std::filesystem::path file = *dir / platform::posix::safe_file_name(std::string(1, kind) + "-", bare);
    // The file is opened directly, outside kobj, so it has an open file description of its own
    // whose lock stands in kobj's way.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    // F_OFD_SETLK takes the write lock on byte 0 without blocking, and the lock stays until fd is
    // closed.
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);

    const std::int64_t began = base::clock::real_steady_ms();
    if (kind == 'm') {
      auto created = kobj::create_named_mutex("Local\\" + bare, true);
      ASSERT_FALSE(created.has_value());
      EXPECT_EQ(created.error().code, platform::kobj::kErrorBusy) << created.error().full_text();
    } else {
      auto created = kobj::create_named_event(bare, false);
      ASSERT_FALSE(created.has_value());
      EXPECT_EQ(created.error().code, platform::kobj::kErrorBusy) << created.error().full_text();
      auto opened = kobj::open_named_event(bare, kobj::kSynchronize);
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().code, platform::kobj::kErrorBusy);
    }
    // Each refusal above must come within 5 s, so the wait for a stalled creator is bounded.
    EXPECT_LT(base::clock::real_steady_ms() - began, 5'000);

    ::close(fd);
    if (kind == 'm') {
      auto created = kobj::create_named_mutex("Local\\" + bare, true);
      ASSERT_TRUE(created.has_value()) << created.error().full_text();
      // The leftover file, whose set-up never finished, is not taken as an existing object.
      EXPECT_FALSE(created->already_existed);
    } else {
      auto created = kobj::create_named_event(bare, false);
      ASSERT_TRUE(created.has_value()) << created.error().full_text();
      EXPECT_FALSE(created->already_existed);
    }
  }
}

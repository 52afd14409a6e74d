#include <gtest/gtest.h>

#include "platform/kobj.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "posix_peer.h"

namespace kobj = platform::kobj;
namespace npipe = platform::pipe;  // ::pipe is the POSIX call
namespace process = platform::process;
using posix_test::peer_path;
using posix_test::unique_name;

TEST(PosixPipe, ClientTalksToAServerInAnotherProcess) {
  posix_test::RuntimeDirScope runtime;
  const std::string name = "\\\\.\\pipe\\Corvane." + unique_name("S-1-5-21");
  const std::string ready = unique_name("ready");
  auto event = kobj::create_named_event(ready, false);
  ASSERT_TRUE(event.has_value());
  auto pid = process::spawn_detached(peer_path(), {"pipe-server", name, ready});
  ASSERT_TRUE(pid.has_value());
  posix_test::PeerScope peer(*pid);
  ASSERT_TRUE(kobj::wait_event(event->handle, 10'000).value_or(false)) << "the peer never served the pipe";

  // Windows compares pipe names without regard to case.
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto conn = npipe::open_client(upper);
  ASSERT_TRUE(conn.has_value()) << conn.error().full_text();
  EXPECT_EQ(npipe::server_process_id(*conn).value_or(0), *pid);
  EXPECT_EQ(npipe::client_process_id(*conn).value_or(0), process::current_pid());

  std::string pending;
  ASSERT_TRUE(npipe::write_line(*conn, "pid", 5'000).has_value());
  EXPECT_EQ(npipe::read_line(*conn, pending, 5'000).value_or(""), std::to_string(*pid));

  // Two lines from one write come out one by one; the second waits in `pending`.
  ASSERT_TRUE(npipe::write_line(*conn, "two", 5'000).has_value());
  EXPECT_EQ(npipe::read_line(*conn, pending, 5'000).value_or(""), "one");
  EXPECT_EQ(pending, "two\n");
  EXPECT_EQ(npipe::read_line(*conn, pending, 0).value_or(""), "two");

  // A line written in pieces is put together.
  ASSERT_TRUE(npipe::write_line(*conn, "partial", 5'000).has_value());
  EXPECT_EQ(npipe::read_line(*conn, pending, 5'000).value_or(""), "partial");

  // Nothing comes: the time limit answers.
  ASSERT_TRUE(npipe::write_line(*conn, "silent", 5'000).has_value());
  auto none = npipe::read_line(*conn, pending, 50);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, platform::kErrorTimeout);
  EXPECT_EQ(npipe::peek_available(*conn).value_or(99), 0u);

  // The server ends: the client reads the end of the pipe.
  ASSERT_TRUE(npipe::write_line(*conn, "bye", 5'000).has_value());
  ASSERT_EQ(process::wait_process(peer.handle(), 10'000).value(), process::WaitOutcome::Signalled);
  EXPECT_EQ(npipe::peek_available(*conn).error().code, platform::kErrorBrokenPipe);
  EXPECT_EQ(npipe::read_line(*conn, pending, 1'000).error().code, platform::kErrorBrokenPipe);
  EXPECT_EQ(npipe::write(*conn, "late\n", 1'000).error().code, platform::kErrorNoData);
  EXPECT_EQ(npipe::open_client(name).error().code, platform::kErrorFileNotFound);  // its socket file is gone
}

TEST(PosixPipe, OneServerPerNameAndTheNameComesBack) {
  posix_test::RuntimeDirScope runtime;
  const std::string name = "\\\\.\\pipe\\" + unique_name("echo");
  EXPECT_EQ(npipe::open_client(name).error().code, platform::kErrorFileNotFound);

  auto server = npipe::create_server(name);
  ASSERT_TRUE(server.has_value()) << server.error().full_text();
  EXPECT_EQ(npipe::create_server(name).error().code, platform::kErrorAccessDenied);
  EXPECT_EQ(npipe::accept_client(*server, 0).error().code, platform::kErrorTimeout);

  auto client = npipe::open_client(name);
  ASSERT_TRUE(client.has_value());
  auto served = npipe::accept_client(*server, 5'000);
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(npipe::client_process_id(*served).value_or(0), process::current_pid());
  EXPECT_EQ(npipe::server_process_id(*served).value_or(0), process::current_pid());

  ASSERT_TRUE(npipe::write(*client, "abc", 1'000).has_value());
  char buf[2];
  EXPECT_EQ(npipe::peek_available(*served).value_or(0), 3u);
  EXPECT_EQ(npipe::read(*served, buf, 1'000).value_or(0), 2u);  // at most the buffer
  std::string pending;
  auto overlong = npipe::read_line(*served, pending, 50, 0);
  EXPECT_EQ(overlong.error().code, platform::kErrorInsufficientBuffer);

  // A server that is gone leaves the name free, also when it never cleaned up after itself.
  server->reset();
  auto again = npipe::create_server(name);
  ASSERT_TRUE(again.has_value()) << again.error().full_text();
}

TEST(PosixPipe, NamesOutsideThePipeNamespaceAreInvalid) {
  posix_test::RuntimeDirScope runtime;
  for (std::string_view name : {"Corvane.S-1-5", "\\\\.\\pipe\\", "\\\\server\\pipe\\x", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(npipe::open_client(name).error().code, npipe::kErrorInvalidName);
    EXPECT_EQ(npipe::create_server(name).error().code, npipe::kErrorInvalidName);
  }
  // A very long name still gets a socket (a hashed file name).
  const std::string long_name = "\\\\.\\pipe\\" + std::string(150, 'n');
  auto server = npipe::create_server(long_name);
  ASSERT_TRUE(server.has_value()) << server.error().full_text();
  EXPECT_TRUE(npipe::open_client(long_name).has_value());
}

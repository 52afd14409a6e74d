// Contract tests of the kernel objects the program shares with other processes: named mutexes and events,
// the registry, named pipes. The same cases run on the simulation and on the real Windows backend.
#include <array>
#include <span>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/thread.h"
#include "platform/env.h"
#include "platform/kobj.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "contract.h"

namespace {

using namespace platform;

// No state of its own: the kernel cases need only the base scene.
class ContractKernel : public contract::ContractTest {};

TEST_F(ContractKernel, NamedMutexIsSharedByNameAndOwnedByItsHolder) {
  const std::string name = contract::unique_name("QuillmereContractMutex");
  // The first creation asks for ownership, so this thread owns the mutex and the name is new.
  auto first = kobj::create_named_mutex("Local\\" + name, true);
  ASSERT_TRUE(first.has_value()) << first.error().full_text();
  EXPECT_FALSE(first->already_existed);
  // "Local\X" and "X" are one object in the session namespace; the existing one gives no ownership.
  auto second = kobj::create_named_mutex(name, true);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->already_existed);

  // Ownership belongs to a thread, and the owning thread's own wait would succeed at once, so the
  // 50 ms wait runs on another thread. There it times out while this thread still owns the mutex.
  EXPECT_EQ(contract::on_other_thread([&] { return kobj::wait_mutex(second->handle, 50).value(); }), kobj::WaitOutcome::TimedOut);
  // A thread that does not own the mutex cannot release it, even through a handle of its own.
  EXPECT_EQ(contract::on_other_thread([&] { return kobj::release_mutex(second->handle).error().code; }), kobj::kErrorNotOwner);
  // Both handles name one object, so once this thread releases it, another thread can acquire it
  // through the second handle within 5 s and release it again.
  ASSERT_TRUE(kobj::release_mutex(first->handle).has_value());
  EXPECT_TRUE(contract::on_other_thread([&] {
    const bool acquired = kobj::wait_mutex(second->handle, 5'000).value() == kobj::WaitOutcome::Acquired;
    return acquired && kobj::release_mutex(second->handle).has_value();
  }));
  // An empty name is refused with invalid-parameter rather than creating an unnamed mutex.
  EXPECT_EQ(kobj::create_named_mutex("", false).error().code, kErrorInvalidParameter);
}

// The heir's side of the case below, in a run of this test program that the case starts: "<mutex name>|<go
// event>|<adopted event>|<release event>|<handle value>" in the variable.
constexpr std::string_view kHeirVariable = "QUILLMERE_CONTRACT_MUTEX_HEIR";

// Splits the spec on '|' and needs exactly five parts. When no bar is left, find gives npos and
// substr takes the rest: "m|g|a|r|123" gives five parts, and an empty spec gives one empty part
// and fails the assert.
void run_as_heir(const std::string& spec) {
  std::vector<std::string> part;
  for (std::size_t from = 0;;) {
    const std::size_t bar = spec.find('|', from);
    part.push_back(spec.substr(from, bar - from));
    if (bar == std::string::npos) break;
    from = bar + 1;
  }
  ASSERT_EQ(part.size(), 5u) << spec;
  // The go and release events are opened for waiting only; adopted is opened for setting, since
  // the heir only signals it.
  auto go = kobj::open_named_event(part[1], kobj::kSynchronize);
  auto adopted = kobj::open_named_event(part[2], kobj::kEventModifyState);
  auto release = kobj::open_named_event(part[3], kobj::kSynchronize);
  ASSERT_TRUE(go && adopted && release);
  // value_or(false) turns a failed wait into a failed assertion, the same as a wait that timed out
  // after 20 s.
  ASSERT_TRUE(kobj::wait_event(*go, 20'000).value_or(false));
  // The handle value arrives as the decimal text that std::to_string wrote in the starter.
  const std::uintptr_t value = std::stoull(part[4]);
  // Only the handle of that very mutex is taken up, not whatever another name or number leads to.
  EXPECT_EQ(kobj::adopt_inherited_mutex(part[0] + "-other", value).error().code, kErrorInvalidHandle);
  // With the right name and value the adopted mutex reports the very handle number that was
  // inherited.
  auto mutex = kobj::adopt_inherited_mutex(part[0], value);
  ASSERT_TRUE(mutex.has_value()) << mutex.error().full_text();
  EXPECT_EQ(kobj::mutex_native_handle(*mutex), value);
  // After signalling the adoption, the heir keeps its handle until the starter signals release;
  // only then does it return and its process end.
  ASSERT_TRUE(kobj::set_event(*adopted).has_value());
  EXPECT_TRUE(kobj::wait_event(*release, 20'000).value_or(false));
}

// A mutex handle given to a started program keeps the name taken while the starter lets go of its own handle
// and ends: there is no moment in which a creator would find the name free, until the heir closes it too.
TEST_F(ContractKernel, AMutexHandedToAStartedProgramKeepsItsNameTakenThroughTheHandOver) {
  // One test body plays both roles: a process that finds the variable set runs as the heir and
  // nothing else.
  if (const auto spec = env::get_value(kHeirVariable)) return run_as_heir(*spec);
  const std::string name = contract::unique_name("QuillmereContractHeir");
  // The event names are built from the unique mutex name, so they are unique too.
  const std::string go = name + "-go", adopted = name + "-adopted", release = name + "-release";
  auto go_event = kobj::create_named_event(go, false);
  auto adopted_event = kobj::create_named_event(adopted, false);
  auto release_event = kobj::create_named_event(release, false);
  ASSERT_TRUE(go_event && adopted_event && release_event);
  auto mutex = kobj::create_named_mutex("Local\\" + name, true);
  ASSERT_TRUE(mutex.has_value()) << mutex.error().full_text();
  const std::uintptr_t value = kobj::mutex_native_handle(mutex->handle);
  // Creates a non-owning probe of the name; already_existed is true only while some other handle
  // to the mutex is still open.
  auto name_taken = [&] {
    auto probe = kobj::create_named_mutex("Local\\" + name, false);
    return probe.has_value() && probe->already_existed;
  };

  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The variable is set before the spawn so that the child's environment carries it. It is removed
  // right after, so that later tests in this process do not run as the heir.
  ASSERT_TRUE(env::set(kHeirVariable, "Local\\" + name + "|" + go + "|" + adopted + "|" + release + "|" +
                                          std::to_string(value)));
  // The heir runs this one test: a shard of this program's tests, if this is one, would leave it out.
  (void)env::remove("GTEST_TOTAL_SHARDS");
  (void)env::remove("GTEST_SHARD_INDEX");
  // The filter limits the child to this one test, and the handle value is passed as the one handle
  // to inherit.
  auto heir = process::spawn_detached_inheriting(
      process::current_exe_path().value(),
      {std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()}, {value});
  ASSERT_TRUE(env::remove(kHeirVariable));
  ASSERT_TRUE(heir.has_value()) << heir.error().full_text();
  auto heir_process = process::open_process(*heir, process::kSynchronize);
  ASSERT_TRUE(heir_process.has_value());

  mutex->handle.reset();  // the starter lets go before the heir has even looked at its handle
  // The name is still taken after the starter's handle is gone, because the heir's inherited
  // handle keeps the object alive.
  EXPECT_TRUE(name_taken());
  ASSERT_TRUE(kobj::set_event(go_event->handle).has_value());
  // The adopted event is awaited before the second probe, so that probe runs while the heir holds
  // the adopted mutex.
  ASSERT_TRUE(kobj::wait_event(adopted_event->handle, 30'000).value_or(false)) << "the heir did not adopt the mutex";
  EXPECT_TRUE(name_taken());
  ASSERT_TRUE(kobj::set_event(release_event->handle).has_value());
  // The heir's exit is awaited before the last probe, so the heir's last handle has closed by
  // then.
  ASSERT_EQ(process::wait_process(*heir_process, 30'000).value(), process::WaitOutcome::Signalled);
  EXPECT_FALSE(name_taken()) << "the last handle went with the heir";
}

TEST_F(ContractKernel, NamedEventsOpenSetAndWaitWithTheirAccessRights) {
  const std::string name = "Local\\" + contract::unique_name("QuillmereContractEvent");
  // Opening a name that no one has created fails with file-not-found.
  EXPECT_EQ(kobj::open_named_event(name, kobj::kSynchronize).error().code, kErrorFileNotFound);
  auto created = kobj::create_named_event(name, false);
  ASSERT_TRUE(created.has_value()) << created.error().full_text();
  auto opened = kobj::open_named_event(name, kobj::kSynchronize | kobj::kEventModifyState);
  ASSERT_TRUE(opened.has_value());
  // A 10 ms wait on an unset event returns false rather than an error.
  EXPECT_FALSE(kobj::wait_event(*opened, 10).value());
  ASSERT_TRUE(kobj::set_event(*opened).has_value());
  // The event stays set after this successful wait, as the check on the existing event at the end
  // of this case shows, so a wait does not reset it.
  EXPECT_TRUE(kobj::wait_event(created->handle, 0).value());

  auto wait_only = kobj::open_named_event(name, kobj::kSynchronize);
  ASSERT_TRUE(wait_only.has_value());
  // A handle opened with synchronize access alone can wait but cannot set; setting is refused with
  // access-denied.
  EXPECT_EQ(kobj::set_event(*wait_only).error().code, kErrorAccessDenied);
  // Creating a name that already exists returns the existing object and reports it.
  auto again = kobj::create_named_event(name, false);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->already_existed);
  EXPECT_TRUE(kobj::wait_event(again->handle, 0).value()) << "an existing event keeps its state";
}

TEST_F(ContractKernel, RegistryValuesUnderTheCurrentUser) {
  constexpr auto kCu = registry::Root::CurrentUser;
  const std::string key = "Software\\QuillmereContract\\" + contract::unique_name("Values");
  std::string upper_key = key;
  // An ASCII-only uppercase copy of the key, such as "Values" becoming "VALUES". Reading through
  // it and through "QUILLMERE" shows that key and value names ignore letter case.
  for (char& c : upper_key) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  const std::string text = "C:\\Program Files\\Quillmere\\quillmere.exe --autostart ✓";

  ASSERT_TRUE(registry::set_string(kCu, key, "Quillmere", text).has_value());
  ASSERT_TRUE(registry::set_dword(kCu, key, "Count", 7).has_value());
  EXPECT_EQ(registry::get_string(kCu, upper_key, "QUILLMERE", 1024).value(), text);
  EXPECT_EQ(registry::get_dword(kCu, key, "count").value(), 7u);

  struct Case {
    const char* what;
    SysResult<std::string> got;
    std::uint32_t code;
  };
  // Every read runs while the array is built, in order, before the loop checks any of them. The
  // text is far longer than 16 bytes, so that read fails with more-data.
  const Case cases[] = {
      {"a DWORD read as text", registry::get_string(kCu, key, "Count", 64), kErrorUnsupportedType},
      {"a missing value", registry::get_string(kCu, key, "Missing", 64), kErrorFileNotFound},
      {"a missing key", registry::get_string(kCu, key + "\\Nothing", "Quillmere", 64), kErrorFileNotFound},
      {"text and NUL over the buffer", registry::get_string(kCu, key, "Quillmere", 16), kErrorMoreData},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.what;
    EXPECT_EQ(c.got.error().code, c.code) << c.what;
  }
  // A string value read as a DWORD is refused with unsupported-type.
  EXPECT_EQ(registry::get_dword(kCu, key, "Quillmere").error().code, kErrorUnsupportedType);

  ASSERT_TRUE(registry::set_string(kCu, key, "Short", "abc").has_value());
  EXPECT_EQ(registry::get_string(kCu, key, "Short", 8).value(), "abc") << "three units and the NUL fit 8 bytes";
  ASSERT_TRUE(registry::delete_value(kCu, key, "Quillmere").has_value());
  // Deleting a value twice fails the second time with file-not-found, and a read after the delete
  // fails the same way.
  EXPECT_EQ(registry::delete_value(kCu, key, "Quillmere").error().code, kErrorFileNotFound);
  EXPECT_EQ(registry::get_string(kCu, key, "Quillmere", 1024).error().code, kErrorFileNotFound);
  (void)registry::delete_value(kCu, key, "Count");
  (void)registry::delete_value(kCu, key, "Short");
}

TEST_F(ContractKernel, RegistryNamesIgnoreLetterCaseBeyondAscii) {
  constexpr auto kCu = registry::Root::CurrentUser;
  // With an empty prefix the name comes out as "-<pid>-<counter>", which is appended to the key to
  // keep it unique.
  const std::string suffix = contract::unique_name("");
  const std::string key = "Software\\QuillmereContract\\\u00C4pfel\u0416" + suffix;        // "ÄpfelЖ"
  const std::string same_key = "software\\QUILLMERECONTRACT\\\u00E4PFEL\u0436" + suffix;  // "äPFELж"
  ASSERT_TRUE(registry::set_string(kCu, key, "Gr\u00F6\u00DFe", "1").has_value());       // "Größe"
  // The key and value are reached through names differing in non-ASCII letter case (Ä/ä, Ж/ж,
  // Ö/ö), while ß stays the same in both spellings.
  EXPECT_EQ(registry::get_string(kCu, same_key, "GR\u00D6\u00DFE", 64).value(), "1");  // "GRÖßE"
  // Writing through the other spelling replaces the one value rather than adding a second, and a
  // third spelling deletes it.
  ASSERT_TRUE(registry::set_string(kCu, same_key, "GR\u00D6\u00DFE", "2").has_value());
  EXPECT_EQ(registry::get_string(kCu, key, "Gr\u00F6\u00DFe", 64).value(), "2") << "one value, replaced";
  EXPECT_TRUE(registry::delete_value(kCu, same_key, "gr\u00F6\u00DFe").has_value());
}

// Each name is unique under the local pipe namespace, so runs at the same time never meet.
std::string pipe_name() { return "\\\\.\\pipe\\" + contract::unique_name("quillmere-contract"); }

TEST_F(ContractKernel, PipeNamesAndServers) {
  const std::string name = pipe_name();
  // With no server listening, a client open fails with file-not-found.
  EXPECT_EQ(pipe::open_client(name).error().code, kErrorFileNotFound);
  // A name without the pipe prefix, and the prefix with nothing after it, are both refused as
  // invalid names.
  EXPECT_EQ(pipe::create_server("quillmere-no-prefix").error().code, pipe::kErrorInvalidName);
  EXPECT_EQ(pipe::open_client("\\\\.\\pipe\\").error().code, pipe::kErrorInvalidName);
  auto server = pipe::create_server(name);
  ASSERT_TRUE(server.has_value()) << server.error().full_text();
  // With no client coming, accept gives up after 50 ms with a timeout.
  EXPECT_EQ(pipe::accept_client(*server, 50).error().code, kErrorTimeout);
}

TEST_F(ContractKernel, PipeNameServedOnlyOnce) {
  // Wine accepts a second server of one name, so this case is skipped there.
  CONTRACT_SKIP_ON_WINE(contract::WineGap::FirstPipeInstance);
  const std::string name = pipe_name();
  auto server = pipe::create_server(name);
  ASSERT_TRUE(server.has_value());
  auto second = pipe::create_server(name);
  ASSERT_FALSE(second.has_value()) << "a second server of the name was made";
  // The second server of the name is refused with access-denied.
  EXPECT_EQ(second.error().code, kErrorAccessDenied);
}

TEST_F(ContractKernel, PipeCarriesLinesBothWaysAndReportsTheOtherEnd) {
  const std::string name = pipe_name();
  auto server = pipe::create_server(name);
  ASSERT_TRUE(server.has_value());
  // Accepting blocks until a client connects, so it runs on another thread while this one opens
  // the client. The oneshot wraps accept's own result, so both layers are checked.
  auto [tx, rx] = base::oneshot<SysResult<pipe::PipeConn>>();
  // The server is captured by reference; the thread is joined before the server is used again.
  auto acceptor = base::spawn("contract-accept", [&server, tx = std::move(tx)]() mutable {
    tx.send(pipe::accept_client(*server, 10'000));
  });
  ASSERT_TRUE(acceptor.has_value());
  auto client = pipe::open_client(name);
  ASSERT_TRUE(client.has_value()) << client.error().full_text();
  auto accepted = rx.recv();
  acceptor->join();
  ASSERT_TRUE(accepted.has_value() && accepted->has_value());
  pipe::PipeConn served = std::move(**accepted);

  // Both ends live in this process, so each side reports the current process id for the other.
  EXPECT_EQ(pipe::server_process_id(*client).value(), process::current_pid());
  EXPECT_EQ(pipe::client_process_id(served).value(), process::current_pid());

  // Each side keeps a pending buffer that holds bytes read past a newline until a later call.
  std::string client_pending, server_pending;
  ASSERT_TRUE(pipe::write_line(*client, "{\"op\":\"hello\"}", 1'000).has_value());
  EXPECT_EQ(pipe::read_line(served, server_pending, 5'000).value(), "{\"op\":\"hello\"}");
  ASSERT_TRUE(pipe::write(served, "one\ntwo", 1'000).has_value());
  // From "one\ntwo" the first line read returns "one". The next read finds no newline, times out
  // after 50 ms and leaves "two" pending.
  EXPECT_EQ(pipe::read_line(*client, client_pending, 5'000).value(), "one");
  EXPECT_EQ(pipe::read_line(*client, client_pending, 50).error().code, kErrorTimeout);
  EXPECT_EQ(client_pending, "two") << "a partial line stays pending";

  ASSERT_TRUE(pipe::write(served, "abc", 1'000).has_value());
  // Peek reports the 3 waiting bytes without taking them. The raw read then returns those 3 into
  // the 16-byte buffer, and the following read times out with nothing left.
  EXPECT_EQ(pipe::peek_available(*client).value(), 3u);
  std::array<char, 16> buffer{};
  EXPECT_EQ(pipe::read(*client, buffer, 1'000).value(), 3u);
  EXPECT_EQ(pipe::read(*client, buffer, 30).error().code, kErrorTimeout);

  // Once the server's end is closed, read and peek on the client fail with broken-pipe rather than
  // timing out.
  served.reset();  // the server closes its end
  EXPECT_EQ(pipe::read(*client, buffer, 1'000).error().code, kErrorBrokenPipe);
  EXPECT_EQ(pipe::peek_available(*client).error().code, kErrorBrokenPipe);
}

}  // namespace

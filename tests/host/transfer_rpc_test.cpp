// Transfer page calls: a worker's blocking call into a pond page, run against a real host thread whose page
// records the scripts it receives; the test answers as the page would, through yib_transfer_reply.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "host/host_page_state.h"
#include "host/transfer_rpc.h"
#include "host_fixture.h"
#include "platform/sim/webview_control.h"

namespace hosttest {
namespace {

using host::InstanceKey;
namespace page = platform::sim::webview;

// Starts a real host thread on display D2 whose page hooks record every script tagged
// transfer_request. The instance is then marked ready and given document epoch 0, so calls can
// reach it.
class TransferCalls : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    host::reset_transfer_calls_for_testing();
    raised_shell();
    host::HostServices s;
    // Only D2 is enumerated, which matches start_host("D2").
    s.enumerate_displays = [] { return std::vector<host::HostDisplay>{{"D2", {0, 0, 1920, 1080}, 96}}; };
    host::set_host_services(s);
    host::HostPageHooks h;
    // Runs on the host thread while request_ids() reads on the test thread, hence the shared
    // mutex.
    h.run_script = [this](host::SharedScript script, std::string_view tag) {
      std::lock_guard<std::mutex> lk(mu_);
      if (tag == "transfer_request") requests_.emplace_back(*script);
    };
    h.page_is_ready = [] { return true; };
    // Connects the host to the call table, so navigations and destroyed windows reach pending
    // calls.
    h.transfer_request_current = host::transfer_request_current;
    h.forget_transfer_calls = host::forget_transfer_instance;
    host::set_host_page_hooks(h);
    auto rx = start_host(std::string("D2"));
    auto report = await_report(rx);
    ASSERT_TRUE(report && report->has_value());
    hwnd_ = **report;
    // Only one host is started, so the single listed instance is the one under test.
    for (const auto& inst : host::list_instances()) key_ = inst.key();
    auto reg = host::lock_host_registry();
    // Without this, calls fail with TRANSFER_INSTANCE_NOT_READY, as
    // CallsRefusedBeforeAnythingIsSent shows.
    ASSERT_TRUE(host::mark_instance_ready(**reg, key_));
    reg->unlock();
    host::transfer_document_changed(key_, 0);  // the host thread's epoch: no navigation ran
  }
  void TearDown() override {
    // Workers capture this and key_, so they are joined before the host and the fixture go away.
    for (auto& w : workers_) w.join();
    // DestroyedWindowFailsItsCalls has already torn its host down, so a Teardown is posted only
    // while an instance remains.
    if (!host::list_instances().empty()) (void)host::post_host_task(key_, host::Teardown{});
    base::clock::run_until_idle();
    HostTest::TearDown();
    // Resets after the host is gone, dropping entries a test left, such as the 128 fillers.
    host::reset_transfer_calls_for_testing();
  }

  // Starts a call on a worker thread; its answer lands in the returned cell.
  std::shared_ptr<std::optional<host::TransferReply>> call(std::string method, json::Value args = json::Object{},
                                                           std::int64_t wait_ms = host::kTransferCallWaitMs) {
    // Shared ownership lets the worker write its answer whenever its blocking call returns. An
    // empty optional means no answer yet.
    auto out = std::make_shared<std::optional<host::TransferReply>>();
    auto w = base::spawn("transfer-worker", [this, out, method, args, wait_ms] {
      *out = host::call_page_transfer(key_, method, args, wait_ms);
    });
    EXPECT_TRUE(w.has_value());
    workers_.push_back(std::move(*w));
    // Lets the host thread run the posted request script, so request_ids() sees it on return.
    base::clock::run_until_idle();
    return out;
  }
  void finish() {
    base::clock::run_until_idle();
    for (auto& w : workers_) w.join();
    workers_.clear();
  }
  // The request ids of the scripts the page ran, in order.
  std::vector<std::string> request_ids() {
    // Scripts that do not parse as transfer requests are skipped.
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<std::string> ids;
    for (const auto& s : requests_) {
      if (auto parsed = page::parse_transfer_request(s)) ids.push_back(parsed->request_id);
    }
    return ids;
  }
  // A request id is this prefix plus the call's sequence number, e.g. handle 5, generation 1,
  // ninth call gives "rpc:5:1:9".
  std::string prefix() const { return "rpc:" + std::to_string(key_.handle) + ":" + std::to_string(key_.generation) + ":"; }
  // Yields "(none)" when no answer has arrived, "ok" on success, and the error text otherwise.
  static std::string error_of(const std::optional<host::TransferReply>& r) {
    if (!r) return "(none)";
    return *r ? "ok" : r->error();
  }

  Hwnd hwnd_;
  InstanceKey key_;
  std::vector<base::JoinHandle> workers_;

 private:
  std::mutex mu_;
  std::vector<std::string> requests_;
};

TEST_F(TransferCalls, PageReceivesTheCallAndItsReplyEndsTheWait) {
  auto first = call("prepareSource", json::Object{{"id", "transfer:1:1"}});
  ASSERT_EQ(request_ids(), std::vector<std::string>{prefix() + "1"});
  // The reply carries document epoch 0, matching the epoch set in SetUp, and its value becomes the
  // call's result.
  EXPECT_TRUE(host::yib_transfer_reply(key_, prefix() + "1", 0, json::Value(json::Object{{"schema", json::Value::integer(1)}})));
  finish();
  ASSERT_TRUE(first->has_value() && first->value());
  EXPECT_EQ(**first, json::Value(json::Object{{"schema", json::Value::integer(1)}}));

  // The next call gets the next sequence number; a page error text comes back as the call's error.
  auto second = call("abortSource");
  ASSERT_EQ(request_ids().back(), prefix() + "2");
  // The page's error text is passed to the caller unchanged. A second reply to the same id
  // afterwards finds no waiting call.
  EXPECT_TRUE(host::yib_transfer_reply(key_, prefix() + "2", 0, base::err(std::string("page says no"))));
  finish();
  EXPECT_EQ(error_of(*second), "page says no");
  // A reply nobody waits for any more is stale.
  EXPECT_EQ(host::yib_transfer_reply(key_, prefix() + "2", 0, json::Value()).error(), "TRANSFER_REPLY_STALE");
}

TEST_F(TransferCalls, CallsRefusedBeforeAnythingIsSent) {
  // Each refusal happens before a script is sent, which the empty request list at the end
  // confirms. The failing inputs are an unknown method, a generation one past the current one, an
  // instance that is gone, no document epoch, and a full table.
  EXPECT_EQ(error_of(host::call_page_transfer(key_, "freezeTarget", json::Object{}, 1000)), "TRANSFER_METHOD_INVALID");
  EXPECT_EQ(error_of(host::call_page_transfer({key_.handle, key_.generation + 1}, "abortSource", json::Object{}, 1000)),
            "INSTANCE_STALE");
  {
    auto reg = host::lock_host_registry();
    ASSERT_TRUE(host::mark_instance_gone(**reg, key_));
  }
  EXPECT_EQ(error_of(host::call_page_transfer(key_, "abortSource", json::Object{}, 1000)), "TRANSFER_INSTANCE_NOT_READY");
  {
    auto reg = host::lock_host_registry();
    ASSERT_TRUE(host::mark_instance_ready(**reg, key_));
  }
  host::forget_transfer_instance(key_);  // as after a destroyed window: no epoch known
  EXPECT_EQ(error_of(host::call_page_transfer(key_, "abortSource", json::Object{}, 1000)),
            "TRANSFER_NAVIGATION_UNAVAILABLE");
  host::transfer_document_changed(key_, 0);
  {
    auto table = host::transfer_calls().lock();
    // Filling the table with 128 pending entries from another key is enough to make the next call
    // TRANSFER_RPC_BUSY.
    for (int i = 0; i < 128; ++i) table->pending["filler:" + std::to_string(i)] = host::PendingCall{{1, 1}, 0, {}};
  }
  EXPECT_EQ(error_of(host::call_page_transfer(key_, "abortSource", json::Object{}, 1000)), "TRANSFER_RPC_BUSY");
  EXPECT_TRUE(request_ids().empty());
}

TEST_F(TransferCalls, NavigationFailsThePendingCallAtOnceAndStalesItsReply) {
  const std::int64_t before = base::clock::steady_ms();
  auto pending = call("prepareTarget");
  ASSERT_EQ(request_ids().size(), 1u);
  // Epoch 0 becomes 1 while the call waits. The call fails at once, with the clock unmoved, and a
  // reply tagged with either the old or the new epoch is stale.
  host::transfer_document_changed(key_, 1);
  finish();  // no 20 s wait: the call ended when the document changed
  EXPECT_EQ(error_of(*pending), "TRANSFER_NAVIGATION_CHANGED");
  EXPECT_EQ(base::clock::steady_ms(), before);
  EXPECT_EQ(host::yib_transfer_reply(key_, prefix() + "1", 0, json::Value()).error(), "TRANSFER_REPLY_STALE");
  EXPECT_EQ(host::yib_transfer_reply(key_, prefix() + "1", 1, json::Value()).error(), "TRANSFER_REPLY_STALE");
}

TEST_F(TransferCalls, QueuedRequestOfAReplacedDocumentNeverRuns) {
  // A hung thread cannot take the posted task. The navigation therefore lands first, and the
  // script is dropped instead of run.
  const std::uint32_t tid = sim::thread_of(hwnd_);
  sim::set_thread_hung(tid, true);
  auto pending = call("abortTarget");
  host::transfer_document_changed(key_, 1);  // the page navigated before its thread took the task
  sim::set_thread_hung(tid, false);
  finish();
  EXPECT_EQ(error_of(*pending), "TRANSFER_NAVIGATION_CHANGED");
  EXPECT_TRUE(request_ids().empty());
}

TEST_F(TransferCalls, OversizedReplyFailsTheCallAtOnce) {
  // n − 2 letters plus two quotes serialize to exactly n bytes, so kMaxTransferReplyBytes gives a
  // reply of exactly the limit.
  const auto text_of_size = [](std::size_t n) { return json::Value(std::string(n - 2, 'a')); };  // with quotes
  auto fits = call("prepareSource");
  // A reply at the limit is accepted. One byte over is refused to both the replier and the caller,
  // well before the wait would run out.
  EXPECT_TRUE(host::yib_transfer_reply(key_, prefix() + "1", 0, text_of_size(host::kMaxTransferReplyBytes)));
  finish();
  EXPECT_TRUE(fits->has_value() && fits->value());

  const std::int64_t before = base::clock::steady_ms();
  auto too_big = call("prepareSource");
  EXPECT_EQ(host::yib_transfer_reply(key_, prefix() + "2", 0, text_of_size(host::kMaxTransferReplyBytes + 1)).error(),
            "TRANSFER_REPLY_TOO_LARGE");
  finish();
  EXPECT_EQ(error_of(*too_big), "TRANSFER_REPLY_TOO_LARGE");
  EXPECT_LT(base::clock::steady_ms() - before, host::kTransferCallWaitMs);
}

TEST_F(TransferCalls, UnansweredCallTimesOutAndForgetsItsEntry) {
  // With a 20'000 ms wait, the call is still pending after 19'999 ms and times out at 20'000. Its
  // table entry goes, and a late reply is stale.
  auto pending = call("retireSource", json::Object{}, 20'000);
  base::clock::advance(19'999);
  base::clock::run_until_idle();
  EXPECT_FALSE(pending->has_value());
  base::clock::advance(1);
  finish();
  EXPECT_EQ(error_of(*pending), "TRANSFER_RPC_TIMEOUT");
  EXPECT_TRUE(host::transfer_calls().lock()->pending.empty());
  EXPECT_EQ(host::yib_transfer_reply(key_, prefix() + "1", 0, json::Value()).error(), "TRANSFER_REPLY_STALE");
}

TEST_F(TransferCalls, DestroyedWindowFailsItsCalls) {
  auto pending = call("commitTarget");
  // Destroying the window fails the waiting call with TRANSFER_INSTANCE_DESTROYED and drops the
  // instance's document epoch.
  ASSERT_TRUE(host::post_host_task(key_, host::Teardown{}));
  finish();
  join_hosts();
  EXPECT_EQ(error_of(*pending), "TRANSFER_INSTANCE_DESTROYED");
  EXPECT_FALSE(host::transfer_calls().lock()->document_epochs.contains(key_));
}

TEST(TransferPageScript, CarriesTheRequestTheMethodAndTheArguments) {
  // The quote inside the id shows that arguments are embedded as escaped JSON. The script also
  // names the reply function and carries an error text for a page without the runtime.
  const std::string s = host::transfer_page_script("rpc:5:1:9", "prepareTarget", json::Object{{"id", "t\"1"}});
  auto parsed = page::parse_transfer_request(s);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->request_id, "rpc:5:1:9");
  EXPECT_EQ(parsed->method, "prepareTarget");
  EXPECT_NE(s.find("a={\"id\":\"t\\\"1\"}"), std::string::npos);
  EXPECT_NE(s.find("'yib_transfer_reply'"), std::string::npos);
  EXPECT_NE(s.find("TRANSFER_RUNTIME_UNAVAILABLE"), std::string::npos);
}

}  // namespace
}  // namespace hosttest

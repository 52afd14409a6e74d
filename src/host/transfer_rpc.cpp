/*
 * Runs a blocking request from a worker thread into a page's transfer runtime and routes the
 * page's answer back. call_page_transfer registers a pending entry with a one-shot channel under
 * the call-table lock, posts a script task to the host thread, then waits on the receiver with no
 * lock held. yib_transfer_reply matches the answer by request id, instance and document epoch and
 * sends it through the channel. A navigation or a destroyed window completes every pending call of
 * that instance with an error.
 */
#include "host/transfer_rpc.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/once.h"
#include "host/host_page_state.h"
#include "host/task_queue.h"
#include "platform/framework_globals.h"

namespace host {

namespace {

bool is_transfer_method(std::string_view method) {
  return std::find(std::begin(kTransferMethods), std::end(kTransferMethods), method) != std::end(kTransferMethods);
}

// Takes the entry out and delivers `reply` to its waiter (a waiter that is gone is ignored).
void complete(TransferCallTable& table, std::map<std::string, PendingCall, std::less<>>::iterator it,
              TransferReply reply) {
  // The sender is taken out before the entry is erased, since erasing destroys the PendingCall
  // that holds it.
  std::optional<base::OneShotSender<TransferReply>> sender = std::move(it->second.reply);
  table.pending.erase(it);
  if (sender) (void)sender->send(std::move(reply));
}

}  // namespace

TransferCalls& transfer_calls() {
  static base::NoDestructor<TransferCalls> table;
  return *table;
}

std::string transfer_request_id(InstanceKey key, std::uint64_t sequence) {
  return "rpc:" + std::to_string(key.handle) + ":" + std::to_string(key.generation) + ":" + std::to_string(sequence);
}

std::string transfer_page_script(std::string_view request_id, std::string_view method, const json::Value& args) {
  std::string s = "(function(){var q=" + json::quote(request_id) + ",m=" + json::quote(method) +
                  ",a=" + json::write_compact(args) + ";";
  const std::string global(platform::framework::kApiGlobal);
  s += "var reply=function(ok,result,error){try{var c=window." + global + "&&window." + global + ".core;";
  s += "if(c&&typeof c.invoke==='function'){Promise.resolve(c.invoke('yib_transfer_reply',";
  s += "{requestId:q,ok:ok,result:result,error:error})).catch(function(){});}}catch(e){}};";
  s += "Promise.resolve().then(function(){if(!window.__yibTransferRuntime)";
  s += "throw new Error('TRANSFER_RUNTIME_UNAVAILABLE');return window.__yibTransferRuntime.call(m,a);})";
  s += ".then(function(v){reply(true,v===undefined?null:v,null);},";
  s += "function(e){reply(false,null,e&&e.message!==undefined?String(e.message):String(e));});})();void 0";
  return s;
}

TransferReply call_page_transfer(InstanceKey key, std::string_view method, const json::Value& args,
                                 std::int64_t wait_ms) {
  // Checked before any lock is taken, so an unknown method never touches the tables.
  if (!is_transfer_method(method)) return transfer_err(kTransferMethodInvalid);

  std::string request_id;
  std::optional<base::Receiver<TransferReply>> reply;
  {
    auto registry = lock_host_registry();
    if (!registry) return base::err(registry.error());
    auto instance = lookup_instance(**registry, key);
    if (!instance) return base::err(instance.error());
    if (!instance->ready) return transfer_err(kTransferInstanceNotReady);

    auto table = transfer_calls().lock();
    if (table.poisoned()) return transfer_err(kTransferRpcBusy);
    if (table->pending.size() >= kMaxPendingTransferCalls) return transfer_err(kTransferRpcBusy);
    auto epoch = table->document_epochs.find(key);
    // A key has no epoch until transfer_document_changed records one, or after
    // forget_transfer_instance removes it, so no reply could be matched to a document.
    if (epoch == table->document_epochs.end()) return transfer_err(kTransferNavigationUnavailable);
    // The call is refused rather than letting the counter wrap, so ids stay unique. Because the
    // counter is incremented before use, the first id ends in 1, e.g. "rpc:3:2:1".
    if (table->request_counter == std::numeric_limits<std::uint64_t>::max()) return transfer_err(kTransferRpcOverflow);
    request_id = transfer_request_id(key, ++table->request_counter);
    auto [tx, rx] = base::oneshot<TransferReply>();
    // The call is bound to the document epoch current at registration, so a reply from a later
    // document is stale.
    table->pending.insert_or_assign(request_id, PendingCall{key, epoch->second, std::move(tx)});
    reply.emplace(std::move(rx));
  }

  // Posted after the table lock is released. On failure the entry is removed so it does not count
  // against the limit of 128.
  if (auto posted = post_host_task(key, TransferRequest{request_id, transfer_page_script(request_id, method, args)});
      !posted) {
    auto table = transfer_calls().lock();
    if (table.poisoned()) return transfer_err(kTransferRpcBusy);
    table->pending.erase(request_id);
    return base::err(posted.error());
  }

  // The wait holds no lock, so the host thread can take the table to reply to this call or fail
  // it.
  auto got = reply->recv_timeout(wait_ms);
  {
    auto table = transfer_calls().lock();
    if (!table.poisoned()) {
      // The entry is removed whatever the outcome, so a reply arriving after a timeout finds
      // nothing and gets TRANSFER_REPLY_STALE.
      if (auto it = table->pending.find(request_id); it != table->pending.end()) table->pending.erase(it);
    }
  }
  if (!got) return transfer_err(kTransferRpcTimeout);
  return std::move(*got);
}

base::Result<void> yib_transfer_reply(InstanceKey key, std::string_view request_id, std::uint64_t document_epoch,
                                      TransferReply reply) {
  auto table = transfer_calls().lock();
  if (table.poisoned()) return transfer_err(kTransferRpcBusy);
  auto it = table->pending.find(request_id);
  // The id alone is not enough: a page that has navigated since the call cannot answer it.
  if (it == table->pending.end() || it->second.key != key || it->second.document_epoch != document_epoch) {
    return transfer_err(kTransferReplyStale);
  }
  // Only a value is measured, as its compact JSON text; an error reply passes at any size.
  if (reply && json::write_compact(*reply).size() > kMaxTransferReplyBytes) {
    // The waiting call learns it at once instead of running into its timeout.
    complete(*table, it, transfer_err(kTransferReplyTooLarge));
    return transfer_err(kTransferReplyTooLarge);
  }
  std::optional<base::OneShotSender<TransferReply>> sender = std::move(it->second.reply);
  table->pending.erase(it);
  // A failed send means the receiver was dropped after its wait ended but before it removed the
  // entry.
  if (!sender || !sender->send(std::move(reply))) return transfer_err(kTransferReplyExpired);
  return {};
}

void fail_pending_transfer_calls(TransferCallTable& table, InstanceKey key, std::string_view code) {
  std::vector<std::string> ids;
  // Ids are gathered first because complete erases from the map being walked.
  for (const auto& [id, call] : table.pending) {
    if (call.key == key) ids.push_back(id);
  }
  for (const std::string& id : ids) {
    if (auto it = table.pending.find(id); it != table.pending.end()) complete(table, it, transfer_err(code));
  }
}

void transfer_document_changed(InstanceKey key, std::uint64_t epoch) {
  auto table = transfer_calls().lock();  // a poisoned table is still kept current
  // A first epoch for the key is inserted and still fails any calls for that key; an unchanged
  // epoch returns without touching calls.
  auto [it, inserted] = table->document_epochs.try_emplace(key, epoch);
  if (!inserted) {
    if (it->second == epoch) return;
    it->second = epoch;
  }
  fail_pending_transfer_calls(*table, key, kTransferNavigationChanged);
}

void forget_transfer_instance(InstanceKey key) {
  auto table = transfer_calls().lock();
  fail_pending_transfer_calls(*table, key, kTransferInstanceDestroyed);
  // From here on, call_page_transfer refuses the key with TRANSFER_NAVIGATION_UNAVAILABLE until a
  // new epoch is recorded.
  table->document_epochs.erase(key);
}

bool transfer_request_current(std::string_view request_id, InstanceKey key) {
  auto table = transfer_calls().lock();
  if (table.poisoned()) return false;
  auto it = table->pending.find(request_id);
  // The entry is compared with the calling host thread's own current epoch, so a request queued
  // before a navigation is dropped.
  return it != table->pending.end() && it->second.key == key && it->second.document_epoch == current_document_epoch();
}

void reset_transfer_calls_for_testing() {
  TransferCalls& calls = transfer_calls();
  calls.clear_poison();
  auto table = calls.lock();
  *table = TransferCallTable{};
}

}  // namespace host

// Transfer page calls: a blocking call from a worker thread into one pond page's transfer runtime
// (`__yibTransferRuntime.call`), the table of calls awaiting their reply, the page command by which the page
// answers (`yib_transfer_reply`), and the rules that fail a call whose page navigated or was destroyed.
//
// The table is one process-wide record behind its own lock. Lock order: the host registry before the call
// table; a caller waits for its reply with neither held, and the replying host thread never waits for the
// caller (the reply goes over a one-slot channel).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"
#include "host/coordinator.h"

namespace host {

// ---- error codes (they reach pages and panels unchanged) ----

inline constexpr std::string_view kTransferMethodInvalid = "TRANSFER_METHOD_INVALID";
inline constexpr std::string_view kTransferInstanceNotReady = "TRANSFER_INSTANCE_NOT_READY";
inline constexpr std::string_view kTransferRpcBusy = "TRANSFER_RPC_BUSY";
inline constexpr std::string_view kTransferNavigationUnavailable = "TRANSFER_NAVIGATION_UNAVAILABLE";
inline constexpr std::string_view kTransferRpcOverflow = "TRANSFER_RPC_OVERFLOW";
inline constexpr std::string_view kTransferRpcTimeout = "TRANSFER_RPC_TIMEOUT";
inline constexpr std::string_view kTransferNavigationChanged = "TRANSFER_NAVIGATION_CHANGED";
inline constexpr std::string_view kTransferInstanceDestroyed = "TRANSFER_INSTANCE_DESTROYED";
inline constexpr std::string_view kTransferRuntimeUnavailable = "TRANSFER_RUNTIME_UNAVAILABLE";
inline constexpr std::string_view kTransferReplyStale = "TRANSFER_REPLY_STALE";
inline constexpr std::string_view kTransferReplyTooLarge = "TRANSFER_REPLY_TOO_LARGE";
inline constexpr std::string_view kTransferReplyExpired = "TRANSFER_REPLY_EXPIRED";

// The transfer methods a waited call may use.
inline constexpr std::string_view kTransferMethods[] = {"prepareSource", "prepareTarget", "abortSource",
                                                       "abortTarget",   "retireSource",  "commitTarget"};

inline constexpr std::size_t kMaxPendingTransferCalls = 128;
inline constexpr std::size_t kMaxTransferReplyBytes = 8 * 1024 * 1024;
// How long the transfer code waits for each page reply.
inline constexpr std::int64_t kTransferCallWaitMs = 20'000;

// What a page answered: its value, or an error text.
using TransferReply = base::Result<json::Value>;

struct PendingCall {
  InstanceKey key;
  std::uint64_t document_epoch = 0;
  std::optional<base::OneShotSender<TransferReply>> reply;
};

struct TransferCallTable {
  std::uint64_t request_counter = 0;                  // last issued; the first call gets 1
  std::map<InstanceKey, std::uint64_t> document_epochs;  // each host page's current document epoch
  std::map<std::string, PendingCall, std::less<>> pending;
};

using TransferCalls = base::Mutex<TransferCallTable>;
// The process-wide table, created empty at first use and never destroyed.
TransferCalls& transfer_calls();

// "rpc:<handle>:<generation>:<sequence>", all decimal.
std::string transfer_request_id(InstanceKey key, std::uint64_t sequence);

// The page script that runs `method` with `args` in the page's transfer runtime and answers through the
// page command yib_transfer_reply {requestId, ok, result, error}. A page without the runtime answers
// "TRANSFER_RUNTIME_UNAVAILABLE"; a rejection answers its message (or the rejection itself as text).
std::string transfer_page_script(std::string_view request_id, std::string_view method, const json::Value& args);

// Calls `method` in the page of `key` and waits up to `wait_ms` for its reply. Never call it while holding
// the host registry. Errors: TRANSFER_METHOD_INVALID, REGISTRY_UNAVAILABLE, INSTANCE_STALE,
// TRANSFER_INSTANCE_NOT_READY, TRANSFER_RPC_BUSY, TRANSFER_NAVIGATION_UNAVAILABLE, TRANSFER_RPC_OVERFLOW, the
// posting error, TRANSFER_RPC_TIMEOUT, and whatever error the page or the host thread answered.
TransferReply call_page_transfer(InstanceKey key, std::string_view method, const json::Value& args,
                                 std::int64_t wait_ms);

// Hands a page's reply to the call waiting for it. `document_epoch` is the replying thread's current
// document epoch. Errors: TRANSFER_RPC_BUSY (table poisoned), TRANSFER_REPLY_STALE (no such call from this
// page and document), TRANSFER_REPLY_TOO_LARGE (a value over 8 MiB: the waiting call fails with the same
// text at once), TRANSFER_REPLY_EXPIRED (the caller stopped waiting just before).
base::Result<void> yib_transfer_reply(InstanceKey key, std::string_view request_id, std::uint64_t document_epoch,
                                      TransferReply reply);

// Completes every pending call made to `key` with the error `code`. The caller holds the table.
void fail_pending_transfer_calls(TransferCallTable& table, InstanceKey key, std::string_view code);

// ---- the host thread's side ----

// The page of `key` started or completed a navigation: its new document epoch is stored and its pending
// calls fail with TRANSFER_NAVIGATION_CHANGED (nothing happens when the table already holds this epoch).
void transfer_document_changed(InstanceKey key, std::uint64_t epoch);
// The window of `key` is destroyed: its pending calls fail with TRANSFER_INSTANCE_DESTROYED and its epoch
// entry goes.
void forget_transfer_instance(InstanceKey key);
// Whether a queued TransferRequest is still wanted: the table holds `request_id` for this instance and the
// calling host thread's current document. Runs on the host thread.
bool transfer_request_current(std::string_view request_id, InstanceKey key);

// Empties the table and clears its poison. Only while no call is in flight.
void reset_transfer_calls_for_testing();

}  // namespace host

/*
 * Keeps the suspend bits in one atomic byte and fans each change out to the host instances.
 * set_suspend_reason maps the reason text to its bit and updates the byte. It then copies the
 * instance list under the registry lock and posts a PauseReason task to each non-legacy instance
 * once the lock is released.
 */
#include "host/suspend_reasons.h"

#include <atomic>
#include <string>
#include <vector>

#include "host/coordinator.h"
#include "host/task_queue.h"

namespace host {
namespace {

std::atomic<std::uint8_t> g_reasons{0};

}  // namespace

std::optional<std::uint8_t> suspend_reason_bit(std::string_view reason) {
  if (reason == "locked") return kSuspendLocked;
  if (reason == "sleep") return kSuspendSleep;
  if (reason == "displayOff") return kSuspendDisplayOff;
  return std::nullopt;
}

std::uint8_t suspend_reasons() { return g_reasons.load(); }

base::Result<void> set_suspend_reason(std::string_view reason, bool on) {
  const auto bit = suspend_reason_bit(reason);
  if (!bit) return base::err(std::string(kReasonInvalid));
  if (on) {
    g_reasons.fetch_or(*bit);
  } else {
    // Clears only this bit, e.g. bits 3 (locked and sleep) with "sleep" turned off become 3 & ~2 =
    // 1.
    g_reasons.fetch_and(static_cast<std::uint8_t>(~*bit));
  }

  std::vector<HostInstance> instances;
  {
    auto registry = lock_host_registry();
    // An unavailable registry still answers success, because the bit has already been stored.
    if (!registry) return {};
    instances = list_instances(**registry);
  }
  for (const HostInstance& instance : instances) {
    if (instance.instance_id == kLegacyInstanceId) continue;
    (void)post_host_task(instance.key(), PauseReason{std::string(reason), on});
  }
  return {};
}

void reset_suspend_reasons_for_testing() { g_reasons.store(0); }

}  // namespace host

// The parts of the environment interface that every backend shares (see env_detail.h).
#include <atomic>

#include "platform/env.h"
#include "platform/env_detail.h"

namespace platform::env {
namespace {

// These are one-shot test flags: take_*_failure clears them with exchange, so each injection fails
// only the next call.
std::atomic<bool> g_fail_next_set{false};
std::atomic<bool> g_fail_next_removal{false};
std::atomic<std::uint64_t> g_generation{0};

}  // namespace

void fail_set_for_testing(bool fail) { g_fail_next_set = fail; }
void fail_removal_for_testing(bool fail) { g_fail_next_removal = fail; }

// The acquire load pairs with the acq_rel increment in note_change.
std::uint64_t generation() { return g_generation.load(std::memory_order_acquire); }

namespace detail {

// For example, "A=B" and "" are rejected, while "PATH" passes.
bool valid_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool take_set_failure() { return g_fail_next_set.exchange(false); }
bool take_removal_failure() { return g_fail_next_removal.exchange(false); }
void note_change() { g_generation.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace detail
}  // namespace platform::env

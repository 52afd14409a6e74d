// The parts of the environment interface that every backend shares (see env_detail.h).
#include <atomic>

#include "platform/env.h"
#include "platform/env_detail.h"

namespace platform::env {
namespace {

std::atomic<bool> g_fail_next_set{false};
std::atomic<bool> g_fail_next_removal{false};

}  // namespace

void fail_set_for_testing(bool fail) { g_fail_next_set = fail; }
void fail_removal_for_testing(bool fail) { g_fail_next_removal = fail; }

namespace detail {

bool valid_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool take_set_failure() { return g_fail_next_set.exchange(false); }
bool take_removal_failure() { return g_fail_next_removal.exchange(false); }

}  // namespace detail
}  // namespace platform::env

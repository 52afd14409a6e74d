// Why the ponds of further displays pause for the environment: the session is locked, the machine sleeps,
// the console display is off. One process-wide byte of bits that the environment-events window sets and
// the pond fleet reads every cycle; each change is also posted at once to every pond of a further display
// (never to the main pond, which applies its own settings).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace host {

// The reasons and their bits.
inline constexpr std::uint8_t kSuspendLocked = 1;
inline constexpr std::uint8_t kSuspendSleep = 2;
inline constexpr std::uint8_t kSuspendDisplayOff = 4;

inline constexpr std::string_view kReasonInvalid = "REASON_INVALID";

// The bit of "locked", "sleep" or "displayOff" (exact, case-sensitive); none for any other text.
std::optional<std::uint8_t> suspend_reason_bit(std::string_view reason);

// The current bits (SuspendReasons). Any thread, no lock.
std::uint8_t suspend_reasons();

// Sets or clears the reason's bit (atomically, even when it does not change), then posts PauseReason
// {reason, on} to every registered instance whose id is not "legacy"; a failed post is ignored, and with a
// poisoned registry nothing is posted (the fleet's next cycle carries the bits). REASON_INVALID for any
// other text, with nothing changed. Takes the registry only to copy the instance list, then posts with
// nothing held.
base::Result<void> set_suspend_reason(std::string_view reason, bool on);

// Clears the bits. Tests only.
void reset_suspend_reasons_for_testing();

}  // namespace host

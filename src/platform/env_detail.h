// What every environment backend shares: the name check and the test seams' injected failures. Backends
// only.
#pragma once

#include <string_view>

namespace platform::env::detail {

// Windows refuses these names (ERROR_INVALID_PARAMETER): empty, or holding '=' or NUL.
bool valid_name(std::string_view name);
// Whether the next set (removal) was made to fail by the test seam; consumes it.
bool take_set_failure();
bool take_removal_failure();
// Called by a backend after each set or removal that it attempted (under its environment lock).
void note_change();

}  // namespace platform::env::detail

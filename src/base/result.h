// Results and text errors of the system's own operations.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace base {

// A value, or the system's text error (a CommandError text or a native helper message).
template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> err(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace base

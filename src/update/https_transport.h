// What the updater's HTTPS transports (libcurl on Linux, WinHTTP on Windows) share with the updater.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace update {

// A decimal unsigned integer between optional blanks (and a line end); nullopt for anything else.
std::optional<std::uint64_t> parse_decimal(std::string_view s);

}  // namespace update

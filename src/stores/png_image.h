// The check of painted images that pages upload as PNG: the header's size is compared before any image
// data is decoded, and the whole image is then decoded so that a truncated or damaged file is refused.
// libpng stays inside the .cpp. Any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace stores {

enum class PngCheck : std::uint8_t {
  Ok,
  NotPng,     // no PNG signature, a damaged header or image data
  WrongSize,  // a readable header with another width or height
};

PngCheck check_png(std::string_view bytes, std::uint32_t width, std::uint32_t height);

}  // namespace stores

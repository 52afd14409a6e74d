// The check of uploaded PNG images, on a tiny image made for it. The same file runs against libpng on Linux
// and against the Windows Imaging Component in the Windows build (under Wine), so both builds take and
// refuse the same uploads.
#include "stores/png_image.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using stores::PngCheck;

// 3 x 2 pixels, RGBA, one IDAT chunk.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x03\x00\x00\x00\x02\x08\x06\x00"
    "\x00\x00\x9d\x74\x66\x1a\x00\x00\x00\x1b\x49\x44\x41\x54\x78\xda\x63\x60\x60\x38\xf1\xdf\x06\x88\x2b\x80\x98"
    "\x81\x21\x05\xc8\x01\xe2\x0a\x20\x06\x00\x98\x45\x0d\x3f\xf8\x04\xd8\xdd\x00\x00\x00\x00\x49\x45\x4e\x44\xae"
    "\x42\x60\x82",
    84);

TEST(PngImage, SizeAndWholeImageAreChecked) {
  const struct {
    const char* name;
    std::string bytes;
    std::uint32_t width, height;
    PngCheck want;
  } cases[] = {
      {"whole image", kPng, 3, 2, PngCheck::Ok},
      {"other width", kPng, 2, 2, PngCheck::WrongSize},
      {"other height", kPng, 3, 3, PngCheck::WrongSize},
      {"swapped", kPng, 2, 3, PngCheck::WrongSize},
      {"cut inside the image data", kPng.substr(0, 50), 3, 2, PngCheck::NotPng},
      {"signature alone", kPng.substr(0, 8), 3, 2, PngCheck::NotPng},
      {"empty", "", 3, 2, PngCheck::NotPng},
      {"not a PNG", "GIF89a" + kPng.substr(6), 3, 2, PngCheck::NotPng},
  };
  for (const auto& c : cases) EXPECT_EQ(stores::check_png(c.bytes, c.width, c.height), c.want) << c.name;
}

}  // namespace

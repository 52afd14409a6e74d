#include "stores/png_image.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

namespace stores {
namespace {

struct Source {
  const unsigned char* data;
  std::size_t size;
  std::size_t at = 0;
};

void read_from_source(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<Source*>(png_get_io_ptr(png));
  if (src->size - src->at < n) png_error(png, "truncated");
  std::memcpy(out, src->data + src->at, n);
  src->at += n;
}

void quiet_warning(png_structp, png_const_charp) {}
// A damaged image is an answer, not a message on standard error.
[[noreturn]] void quiet_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// Everything that libpng may longjmp out of happens inside this one function; only plain locals live here,
// and the row buffer is reached through a pointer set before the jump point.
PngCheck decode(Source& src, std::uint32_t width, std::uint32_t height, std::vector<unsigned char>* rows) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, quiet_warning);
  if (!png) return PngCheck::NotPng;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return PngCheck::NotPng;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return PngCheck::NotPng;
  }
  png_set_read_fn(png, &src, read_from_source);
  png_read_info(png, info);
  if (png_get_image_width(png, info) != width || png_get_image_height(png, info) != height) {
    png_destroy_read_struct(&png, &info, nullptr);
    return PngCheck::WrongSize;
  }
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const png_size_t row_bytes = png_get_rowbytes(png, info);
  rows->assign(row_bytes, 0);
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < height; ++y) png_read_row(png, rows->data(), nullptr);
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return PngCheck::Ok;
}

}  // namespace

PngCheck check_png(std::string_view bytes, std::uint32_t width, std::uint32_t height) {
  if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0) {
    return PngCheck::NotPng;
  }
  Source src{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
  std::vector<unsigned char> rows;
  return decode(src, width, height, &rows);
}

}  // namespace stores

// The program's URI scheme: no request path serves anything but a file of the page folder.
#include <fstream>

#include "app/uri_scheme.h"
#include "fuzz_support.h"
#include "platform/env.h"

namespace {

void put(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

const std::filesystem::path& page_folder() {
  static const std::filesystem::path dist = [] {
    const auto root = fuzz::private_profile();
    const auto d = root / "app" / "dist";
    put(d / "index.html", "page:index");
    put(d / "assets" / "app.js", "page:app");
    put(d / "a b" / "c%20d.css", "page:css");
    put(root / "app" / "secret.txt", "SECRET");
    put(root / "outside" / "key.txt", "SECRET");
    std::filesystem::create_directory_symlink(root / "outside", d / "link");
    platform::env::set("YIB_DIST_DIR", d.string());
    return d;
  }();
  return dist;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)page_folder();
  const auto r = app::serve_scheme_request(fuzz::text_of(data, size));
  fuzz::check(r.status == 200 || r.status == 400 || r.status == 404, "a known status");
  // Every file of the page folder starts with "page:", every file outside it with "SECRET".
  if (r.status == 200) fuzz::check(r.body.starts_with("page:"), "nothing outside the page folder is served");
  return 0;
}

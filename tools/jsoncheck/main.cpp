// jsoncheck [--allow-bom] FILE
// Reads FILE as strict JSON. Exit 0 and the compact form (members sorted, numbers as written) plus a newline
// on standard output when it is JSON; exit 1 with the reason on standard error when it is not; exit 2 on a
// usage or read error.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"

namespace {

int usage() {
  std::fputs("usage: jsoncheck [--allow-bom] FILE\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  json::ParseOptions options;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--allow-bom") {
      options.allow_bom = true;
    } else if (arg.starts_with("--") || path) {
      return usage();
    } else {
      path = argv[i];
    }
  }
  if (!path) return usage();

  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "jsoncheck: %s: %s\n", path, std::strerror(errno));
    return 2;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    std::fprintf(stderr, "jsoncheck: %s: read failed\n", path);
    return 2;
  }

  auto result = json::parse_detailed(text, options);
  if (auto* error = std::get_if<json::ParseError>(&result)) {
    std::fprintf(stderr, "jsoncheck: %s: not JSON: %s at offset %zu\n", path, error->reason.c_str(), error->offset);
    return 1;
  }
  std::string out = json::write_compact(std::get<json::ParseResult>(result).value);
  out.push_back('\n');
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "jsoncheck: write failed\n");
    return 2;
  }
  return 0;
}

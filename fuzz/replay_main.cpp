// Replays fuzz inputs once each without libFuzzer, so the corpus replay runs in the ordinary sanitizer build:
//   fuzz_replay DRIVER FILE_OR_FOLDER...
// Every driver is linked in under its own name; a folder stands for the files in it, in name order. Each
// input is handed over in a buffer of exactly its size, as the fuzzer does, so a read past its end is caught.
// A property that does not hold aborts, as under the fuzzer; the input is named on standard error first.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#define YIB_FUZZ_DRIVER(name) extern "C" int yib_fuzz_##name(const std::uint8_t* data, std::size_t size);
#include "fuzz_drivers.inc"
#undef YIB_FUZZ_DRIVER

namespace {

struct Driver {
  std::string_view name;
  int (*run)(const std::uint8_t*, std::size_t);
};

constexpr Driver kDrivers[] = {
#define YIB_FUZZ_DRIVER(name) {#name, yib_fuzz_##name},
#include "fuzz_drivers.inc"
#undef YIB_FUZZ_DRIVER
};

namespace stdfs = std::filesystem;

bool add_inputs(const stdfs::path& arg, std::vector<stdfs::path>& inputs) {
  std::error_code ec;
  if (stdfs::is_directory(arg, ec)) {
    std::vector<stdfs::path> files;
    for (const auto& e : stdfs::directory_iterator(arg, ec)) {
      if (e.is_regular_file(ec)) files.push_back(e.path());
    }
    if (ec) return false;
    std::sort(files.begin(), files.end());
    inputs.insert(inputs.end(), files.begin(), files.end());
    return true;
  }
  if (!stdfs::is_regular_file(arg, ec)) return false;
  inputs.push_back(arg);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const Driver* driver = nullptr;
  if (argc >= 2) {
    for (const Driver& d : kDrivers) {
      if (d.name == argv[1]) driver = &d;
    }
  }
  if (!driver) {
    std::fprintf(stderr, "usage: fuzz_replay DRIVER FILE_OR_FOLDER...\ndrivers:");
    for (const Driver& d : kDrivers) std::fprintf(stderr, " %.*s", static_cast<int>(d.name.size()), d.name.data());
    std::fprintf(stderr, "\n");
    return 2;
  }
  std::vector<stdfs::path> inputs;
  for (int i = 2; i < argc; ++i) {
    if (!add_inputs(argv[i], inputs)) {
      std::fprintf(stderr, "fuzz_replay: cannot read %s\n", argv[i]);
      return 2;
    }
  }
  for (const stdfs::path& input : inputs) {
    std::ifstream in(input, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "fuzz_replay: cannot read %s\n", input.c_str());
      return 2;
    }
    std::fprintf(stderr, "input: %s\n", input.c_str());
    const auto copy = std::make_unique<std::uint8_t[]>(bytes.size());
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    driver->run(copy.get(), bytes.size());
  }
  std::printf("inputs=%zu\n", inputs.size());
  return 0;
}

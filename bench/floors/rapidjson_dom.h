// RapidJSON's DOM as the floor of the JSON benchmarks. It is compiled on its own: what else a benchmark's file
// holds cannot change how the compiler lays out the floor's code, and with it the floor's time.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace bench::floors {

// Reads the text into a DOM, checking its UTF-8 as the JSON reader under test does, and drops it; false when
// the text is not JSON.
bool rapidjson_parse(std::string_view text);
// The same with RapidJSON's default reading, which leaves UTF-8 unchecked.
bool rapidjson_parse_unchecked(std::string_view text);

// A DOM read once from the text, written out again by each call to write().
class RapidJsonWriter {
 public:
  explicit RapidJsonWriter(std::string_view text);
  ~RapidJsonWriter();
  RapidJsonWriter(const RapidJsonWriter&) = delete;
  RapidJsonWriter& operator=(const RapidJsonWriter&) = delete;

  // The length of the text written.
  std::size_t write() const;

 private:
  struct Dom;
  std::unique_ptr<Dom> dom_;
};

}  // namespace bench::floors

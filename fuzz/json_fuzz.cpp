// The JSON reader and both writers: whatever the reader accepts, each writer's text reads back as the same
// value, and writing that again gives the same bytes.
#include "base/json.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  auto parsed = json::parse(text);
  if (!parsed) return 0;
  const std::string compact = json::write_compact(*parsed);
  const std::string pretty = json::write_pretty(*parsed);
  auto again = json::parse(compact);
  fuzz::check(again.has_value() && *again == *parsed, "compact text reads back as the same value");
  fuzz::check(json::write_compact(*again) == compact, "compact writing is stable");
  auto from_pretty = json::parse(pretty);
  fuzz::check(from_pretty.has_value() && json::write_compact(*from_pretty) == compact,
              "pretty text reads back as the same value");
  // A string literal of any bytes reads back (bytes that are not UTF-8 come back as U+FFFD).
  auto quoted = json::parse(json::quote(text));
  fuzz::check(quoted.has_value() && quoted->is_string(), "a quoted text reads back as a string");
  return 0;
}

// Log redaction: any text comes out as text again, never longer than a bounded growth of its input, with
// every line break it had (a masked value never takes the lines after it), and a second pass changes nothing.
#include <algorithm>

#include "core/redact.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  const std::string once = app::redact_text(text);
  fuzz::check(once.size() <= text.size() * 16 + 64, "redaction grows a text by a bounded amount");
  fuzz::check(std::count(once.begin(), once.end(), '\n') == std::count(text.begin(), text.end(), '\n'),
              "redaction keeps every line");
  fuzz::check(app::redact_text(once) == once, "redacted text stays as it is");
  return 0;
}

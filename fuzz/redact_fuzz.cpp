// Log redaction: any text comes out as text again, never longer than a bounded growth of its input, and a
// second pass changes nothing.
#include "core/redact.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  const std::string once = app::redact_text(text);
  fuzz::check(once.size() <= text.size() * 16 + 64, "redaction grows a text by a bounded amount");
  fuzz::check(app::redact_text(once) == once, "redacted text stays as it is");
  return 0;
}

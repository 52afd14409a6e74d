// Lines of the Corvane pipe server, as the pipe client decodes them: one line, first as the answer to
// status.get and then as the answer to fences.list. Whatever the server sends, an error text and a version
// are short printable ASCII, a fence list keeps its bounds, and the status as the export writes it reads
// back as JSON with the same fences.
#include <algorithm>

#include "base/json.h"
#include "fuzz_support.h"
#include "organizer/corvane.h"

namespace {

constexpr std::uint32_t kServerPid = 4242;

bool printable_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto line = fuzz::text_of(data, size);
  auto result = organizer::decode_corvane_line(line);
  if (!result) {
    fuzz::check(printable_ascii(result.error()) && result.error().size() <= 26 + organizer::kMaxServerWordBytes,
                "a refusal is one short printable line");
    return 0;
  }

  organizer::CorvaneStatus status;
  status.pid = kServerPid;
  if (auto version = organizer::check_corvane_status(*result, kServerPid)) {
    if (*version) {
      fuzz::check(!(*version)->empty() && (*version)->size() <= organizer::kMaxServerWordBytes &&
                      printable_ascii(**version),
                  "a version is short printable ASCII");
    }
    status.version = *version;
  }

  auto fences = organizer::parse_corvane_fences(*result);
  if (!fences) {
    status.error = fences.error();
  } else {
    fuzz::check(fences->size() <= organizer::kMaxFences, "a fence list keeps its bound");
    for (const organizer::FenceRecord& f : *fences) {
      fuzz::check(!f.id.empty() && f.id.size() <= organizer::kMaxFenceIdBytes, "a fence id keeps its bounds");
      fuzz::check(f.rect.w >= 1 && f.rect.h >= 1, "a fence has an area");
      fuzz::check(static_cast<std::int64_t>(f.rect.x) + f.rect.w <= INT32_MAX &&
                      static_cast<std::int64_t>(f.rect.y) + f.rect.h <= INT32_MAX,
                  "a fence ends on the screen's coordinates");
    }
    status.connected = true;
    status.fences = std::move(*fences);
  }

  const std::string exported = json::write_compact(organizer::corvane_status_json(status));
  auto reread = json::parse(exported);
  fuzz::check(reread.has_value(), "the exported status is JSON");
  const json::Value* listed = reread->find("fences");
  fuzz::check(listed && listed->as_array() && listed->as_array()->size() == status.fences.size(),
              "the exported status lists every fence");
  return 0;
}

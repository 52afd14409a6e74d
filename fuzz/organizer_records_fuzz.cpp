// The collected-file records: every records text the reader accepts is written back in a form that reads
// as the same records.
#include "fuzz_support.h"
#include "organizer/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto records = organizer::parse_organizer_records(fuzz::text_of(data, size));
  if (!records) return 0;
  auto written = organizer::format_organizer_records(*records);
  if (!written) return 0;  // records the writer refuses (for example paths that are not text) stay unwritten
  auto again = organizer::parse_organizer_records(*written);
  fuzz::check(again.has_value() && again->size() == records->size(), "written records read back");
  for (std::size_t i = 0; again && i < again->size(); ++i) {
    fuzz::check((*again)[i].origin == (*records)[i].origin && (*again)[i].stored == (*records)[i].stored &&
                     (*again)[i].item == (*records)[i].item,
                 "each record reads back the same");
  }
  return 0;
}

// The display selection: the input is split at its first NUL byte into the bytes put on disk as
// display.json and, when there is a second part, the display layout beside it. Over two fixed displays the
// selection is always one of them or all of them, and its reason and the attach log's summary keep their
// lines: nothing from either file starts a line of its own.
#include <algorithm>

#include "base/fs.h"
#include "fuzz_support.h"
#include "stores/display_layout.h"
#include "stores/displays.h"

namespace {

std::vector<stores::DisplayInfo> two_displays() {
  std::vector<stores::DisplayInfo> list(2);
  list[0].id = "\\\\?\\DISPLAY#AAA#1";
  list[0].device = "\\\\.\\DISPLAY1";
  list[0].identity_quality = "interface";
  list[0].rect = {0, 0, 1920, 1080};
  list[0].primary = true;
  list[1].id = "\\\\.\\DISPLAY2";
  list[1].device = "\\\\.\\DISPLAY2";
  list[1].identity_quality = "session";
  list[1].rect = {1920, 0, 3840, 1080};
  list[1].dpi = 144;
  stores::order_displays(list);
  return list;
}

bool one_line(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto dir = fuzz::private_profile() / ".quillmere";
  fuzz::reset_data_folder();
  const auto text = fuzz::text_of(data, size);
  const auto nul = text.find('\0');
  (void)base::fs::write_file(dir / std::string(stores::kDisplaySelectionFileName), text.substr(0, nul));
  if (nul != std::string_view::npos) {
    (void)base::fs::write_file(dir / std::string(stores::kDisplayLayoutFileName), text.substr(nul + 1));
  }

  static const std::vector<stores::DisplayInfo> displays = two_displays();
  const stores::DisplaySelection chosen = stores::select_display(dir, displays);
  if (chosen.display) {
    fuzz::check(std::any_of(displays.begin(), displays.end(),
                            [&](const stores::DisplayInfo& d) { return d.id == chosen.display->id; }),
                "a selected display is an enumerated one");
  }
  fuzz::check(!chosen.reason.empty() && one_line(chosen.reason), "the selection's reason is one line");
  const std::string summary = stores::display_select_summary_of(chosen, displays);
  fuzz::check(std::count(summary.begin(), summary.end(), '\n') == 3 + static_cast<long>(displays.size()),
              "the summary has its own lines only");
  return 0;
}

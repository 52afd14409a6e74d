// The signed game save: the input is split at its first NUL byte into a text put on disk as save.json and
// a text written through the save command. Reading never fails on what the disk held, and a write that
// succeeds reads back as a signed save with nothing tampered.
#include "base/fs.h"
#include "base/json.h"
#include "fuzz_support.h"
#include "stores/signed_save.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto dir = fuzz::private_profile() / ".quillmere";
  fuzz::reset_data_folder();
  const auto text = fuzz::text_of(data, size);
  const auto nul = text.find('\0');
  const auto disk = text.substr(0, nul);
  if (!disk.empty()) (void)base::fs::write_file(dir / "save.json", disk);
  (void)stores::read_signed_save(dir);
  if (nul == std::string_view::npos) return 0;

  if (!stores::save_write_json(dir, text.substr(nul + 1))) return 0;
  auto read = stores::read_signed_save(dir);
  fuzz::check(read.has_value() && read->has_value(), "a written save reads back");
  auto answer = json::parse(**read);
  fuzz::check(answer.has_value() && answer->find("data") != nullptr, "a written save answers its data");
  const json::Value* tampered = answer->find("tampered");
  fuzz::check(tampered == nullptr || (tampered->as_array() && tampered->as_array()->empty()),
              "nothing of a fresh save is tampered");
  return 0;
}

// Settings documents and patches. The input is split at its first NUL byte: the part before it is put on
// disk as settings.v2.json (or read as the page's legacy copy when it starts with "L"), the part after it is
// a patch request. Whatever the disk held, a patch that succeeds leaves a valid document of the answered
// revision, and a read after it answers that revision too.
#include "base/fs.h"
#include "base/json.h"
#include "fuzz_support.h"
#include "stores/settings_migration.h"
#include "stores/settings_patch.h"
#include "stores/settings_store.h"

namespace {

std::optional<std::uint64_t> revision_of(const json::Value& v) {
  return stores::settings_unsigned(v.find("revision"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto dir = fuzz::private_profile() / ".quillmere";
  fuzz::reset_data_folder();
  stores::reset_settings_store_for_testing();
  const auto text = fuzz::text_of(data, size);
  const auto nul = text.find('\0');
  const auto disk = text.substr(0, nul);
  const auto request_text = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);

  std::optional<std::string_view> legacy;
  if (disk.starts_with("L")) {
    legacy = disk.substr(1);
  } else if (!disk.empty()) {
    (void)base::fs::write_file(dir / "settings.v2.json", disk);
  }
  auto got = stores::init_settings(dir, legacy, "panel");
  if (got) fuzz::check(revision_of(*got).has_value(), "a settings answer carries its revision");

  auto request = json::parse(request_text);
  if (!request) return 0;
  auto patched = stores::apply_settings_patch(dir, *request);
  if (!patched) return 0;
  const auto answered = revision_of(*patched);
  fuzz::check(answered.has_value(), "a patch answer carries its revision");
  auto loaded = stores::load_settings(dir);
  fuzz::check(loaded.has_value() && loaded->has_value(), "a patched document loads");
  fuzz::check(stores::settings_document_valid(**loaded), "a patched document is valid");
  fuzz::check(revision_of(**loaded) == answered, "the document on disk has the answered revision");
  return 0;
}

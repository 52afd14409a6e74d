// The display layout: the input is split at its first NUL byte into the bytes put on disk as
// display-layout.v2.json and a proposed document for an edit against the stored revision, owned by the
// proposal's own owner display. Reading never fails on what the disk held beyond its error codes; an edit
// that succeeds leaves a document on disk that reads back as the answer, one revision past the stored one,
// and passes the readers' light check.
#include "base/fs.h"
#include "base/json.h"
#include "fuzz_support.h"
#include "stores/display_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto dir = fuzz::private_profile() / ".quillmere";
  fuzz::reset_data_folder();
  const auto text = fuzz::text_of(data, size);
  const auto nul = text.find('\0');
  const auto disk = text.substr(0, nul);
  if (!disk.empty()) (void)base::fs::write_file(dir / std::string(stores::kDisplayLayoutFileName), disk);

  std::uint64_t stored_revision = 0;
  auto stored = stores::read_display_layout(dir);
  if (stored && *stored) {
    fuzz::check((*stored)->is_object(), "a layout that reads is an object");
    (void)stores::validate_display_layout(**stored);
    (void)stores::layout_base_display_id(**stored);
    stored_revision = fuzz::revision_of(**stored).value_or(0);
  }
  if (nul == std::string_view::npos) return 0;

  auto proposed = json::parse(text.substr(nul + 1));
  if (!proposed) return 0;
  std::string owner;
  if (const json::Value* o = proposed->find("ownerDisplayId"); o && o->as_string()) owner = *o->as_string();
  auto edited = stores::update_display_layout(dir, *proposed, stored_revision, owner);
  if (!edited) {
    fuzz::check(!edited.error().empty() && edited.error().find('\n') == std::string::npos,
                "a refused edit names one error");
    return 0;
  }
  fuzz::check(stored.has_value(), "an edit over a layout that does not read fails");
  fuzz::check(fuzz::revision_of(*edited) == stored_revision + 1, "an edit raises the revision by one");
  auto reread = stores::read_display_layout(dir);
  fuzz::check(reread && *reread && **reread == *edited, "the written layout reads back as the answer");
  fuzz::check(stores::validate_display_layout(*edited).has_value(), "a written layout passes the light check");
  const std::optional<std::string> base = stores::layout_base_display_id(*edited);
  fuzz::check(base && stores::json_array_contains_str(edited->find("enabledDisplayIds"), *base),
              "the base display of a written layout is enabled");
  return 0;
}

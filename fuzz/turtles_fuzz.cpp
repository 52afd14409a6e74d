// Custom turtles: the input is split at NUL bytes into the document (put on disk as custom-turtles.v2.json,
// or as the one-turtle file of older installations when it starts with "L"), its backup, and a request
// from a panel over two displays. A document that loads answers a "get" as itself; a change that succeeds
// raises the revision by one and loads back as the answer.
#include "base/fs.h"
#include "base/json.h"
#include "fuzz_support.h"
#include "stores/custom_turtles.h"

namespace {

json::Value without_displays(json::Value answer) {
  if (json::Object* o = answer.as_object()) o->erase("displays");
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto dir = fuzz::private_profile() / ".quillmere";
  fuzz::reset_data_folder();
  stores::reset_custom_turtle_lock_for_testing();
  std::string_view rest = fuzz::text_of(data, size);
  const std::string_view disk = fuzz::next_part(rest);
  const std::string_view backup = fuzz::next_part(rest);
  const std::string_view request_text = fuzz::next_part(rest);
  const std::string main_name(stores::kCustomTurtlesFileName);
  if (disk.starts_with("L")) {
    (void)base::fs::write_file(dir / std::string(stores::kLegacyCustomTurtleFileName), disk.substr(1));
  } else if (!disk.empty()) {
    (void)base::fs::write_file(dir / main_name, disk);
  }
  if (!backup.empty()) (void)base::fs::write_file(dir / (main_name + ".bak"), backup);

  auto held = stores::lock_custom_turtles();
  fuzz::check(held.has_value(), "the turtle lock is free");
  auto loaded = stores::load_custom_turtles(*held, dir);
  if (!loaded) {
    fuzz::check(loaded.error().starts_with("CUSTOM_TURTLE_"), "a refused document names a turtle code");
    return 0;
  }
  const std::optional<std::uint64_t> revision = fuzz::revision_of(*loaded);
  fuzz::check(revision.has_value(), "a loaded document has its revision");

  static const json::Array runtime = *json::parse(
      R"([{"id":"P","name":"屏幕 1","primary":true,"capacity":3,"override":false,"active":true},)"
      R"({"id":"R","name":"屏幕 2","primary":false,"capacity":1,"override":true,"active":true}])")->as_array();
  auto request = json::parse(request_text);
  if (!request) return 0;
  auto answered = stores::custom_turtle_request(*held, dir, *request, true, runtime);
  if (!answered) return 0;
  fuzz::check(answered->find("displays") && *answered->find("displays") == json::Value(runtime),
              "an answer carries the displays");
  auto again = stores::load_custom_turtles(*held, dir);
  fuzz::check(again.has_value(), "the document loads after a request");
  const json::Value* op = request->find("op");
  if (op && op->as_string() && *op->as_string() != "get") {
    fuzz::check(fuzz::revision_of(*answered) == *revision + 1, "a change raises the revision by one");
    fuzz::check(*again == without_displays(*answered), "a change loads back as its answer");
  } else {
    fuzz::check(fuzz::revision_of(*again) == revision, "a get changes nothing");
  }
  return 0;
}

// The release manifest as the update endpoint serves it: a release is offered only when its version is a
// semantic version newer than the running one, and its texts are what the manifest said.
#include "fuzz_support.h"
#include "update/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = fuzz::text_of(data, size);
  update::Updater updater;
  updater.endpoints = {"https://127.0.0.1/latest.json"};
  updater.pubkey = "unused";
  updater.current_version = "1.2.3";
  updater.http = [body](const std::string&, const update::HttpSink& sink) -> base::Result<long> {
    if (sink.on_length) sink.on_length(body.size());
    if (sink.on_chunk && !sink.on_chunk(body)) return base::err("aborted");
    return 200L;
  };
  auto found = update::check_for_update(updater);
  if (!found || !*found) return 0;
  const auto newer = update::compare_versions((*found)->version, updater.current_version);
  fuzz::check(newer.has_value() && *newer > 0, "an offered release is newer than the running one");
  fuzz::check((*found)->version.find_first_of("'\"\\<>\n\r") == std::string::npos,
              "an offered version is a plain semantic version");
  return 0;
}

// The invoke dispatcher on the framework's main thread: the cost of one `yib_settings_get` on a warm store
// (the settings document exists; the read validates it, builds the answer and runs the side steps, among them
// writing the answer once as the text every page hears) beside
// the dispatch alone (`show_editor`, whose shell operation does nothing here), so the dispatcher's own
// share - name match, origin test, argument unpacking - can be told from the store's.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/attach_log.h"
#include "base/json.h"
#include "commands/invoke.h"
#include "floors/rapidjson_dom.h"
#include "platform/env.h"
#include "stores/settings_store.h"
#include "paired.h"
#include "settings_sizes.h"

namespace {

constexpr std::string_view kOrigin = "http://yib.localhost";

commands::InvokeServices quiet_services() {
  commands::InvokeServices s;
  s.own_origins = {"https://pond.yib", std::string(kOrigin)};
  s.shell.on_show_editor = [] { return json::Value(); };
  s.refresh_tray_texts = [] {};
  // The written answer as the program hands it on: a view, not read back into a value.
  s.broadcast_settings_changed = [](const std::shared_ptr<const std::string>& answer) {
    benchmark::DoNotOptimize(answer->data());
  };
  return s;
}

commands::InvokeCall call(std::string_view name, json::Object args) {
  commands::InvokeCall c;
  c.name = std::string(name);
  c.args = std::move(args);
  c.window_label = "settings";
  c.page_origin = std::string(kOrigin);
  return c;
}

struct Profile {
  std::filesystem::path root;
  Profile() {
    root = std::filesystem::temp_directory_path() / ("yib-bench-invoke-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    platform::env::set("USERPROFILE", root.string());
    platform::env::set("YIB_LANG", "en");
    app::set_echo_sink_for_testing([](std::string_view) {});
  }
  ~Profile() { std::filesystem::remove_all(root); }
};

// As the framework's windows call it: an answer already written (the settings answer) is taken as written.
void run_once(const commands::InvokeCall& c, const commands::InvokeServices& s, benchmark::State& state) {
  bool ok = false;
  commands::app_invoke_handler(
      c, s,
      [&](commands::CommandAnswer answer) {
        ok = answer.has_value();
        benchmark::DoNotOptimize(answer);
      },
      [&](std::shared_ptr<const std::string> written) {
        ok = written != nullptr;
        benchmark::DoNotOptimize(written);
      });
  if (!ok) state.SkipWithError("command failed");
}

void BM_InvokeSettingsGetWarm(benchmark::State& state) {
  Profile profile;
  stores::reset_settings_store_for_testing();
  const commands::InvokeServices services = quiet_services();
  const commands::InvokeCall c = call("yib_settings_get", {{"legacy", json::Value()}});
  run_once(c, services, state);  // creates the document: every timed call finds it on disk
  for (auto _ : state) run_once(c, services, state);
}
BENCHMARK(BM_InvokeSettingsGetWarm);

// The floor of a warm read: the document's bytes read once and parsed once into a RapidJSON DOM.
bool read_and_parse(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  std::string bytes;
  if (::fstat(fd, &st) == 0) bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return bench::floors::rapidjson_parse_unchecked(std::string_view(bytes).substr(0, got));
}

// The same warm read timed beside its floor in every iteration, with a document of the argument's size;
// "ratio" is the command's time over the floor's, both from this run.
void BM_InvokeSettingsGetVsFloor(benchmark::State& state) {
  Profile profile;
  stores::reset_settings_store_for_testing();
  const commands::InvokeServices services = quiet_services();
  const commands::InvokeCall c = call("yib_settings_get", {{"legacy", json::Value()}});
  run_once(c, services, state);
  const std::filesystem::path file = profile.root / ".quillmere" / std::string(stores::kSettingsFileName);
  if (!stores::write_settings_document(file.parent_path(), stores::kSettingsFileName,
                                       bench::settings_document_of_size(static_cast<std::size_t>(state.range(0))),
                                       nullptr)) {
    state.SkipWithError("the document could not be written");
    return;
  }
  stores::reset_settings_store_for_testing();
  run_once(c, services, state);
  bench::time_against_floor(
      state, [&] { run_once(c, services, state); }, [&] { benchmark::DoNotOptimize(read_and_parse(file)); });
}
BENCHMARK(BM_InvokeSettingsGetVsFloor)
    ->Arg(bench::kSmallSettings)
    ->Arg(bench::kLargeSettings)
    ->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_InvokeDispatchOnly(benchmark::State& state) {
  Profile profile;
  const commands::InvokeServices services = quiet_services();
  const commands::InvokeCall c = call("show_editor", {});
  for (auto _ : state) run_once(c, services, state);
}
BENCHMARK(BM_InvokeDispatchOnly);

}  // namespace

// The whole program killed during document writes, through the simulation console with the program's
// default wiring: the panels patch the settings, write the store mirror, commit the display layout, pick a
// display, change the custom fish and turtle designs and the weather city, and the main pond writes the
// game save under its lease. Lanes kill at random points of streams of writes (SIGKILL); one test per
// document kills at each step of each file write that document makes. Every start after a kill must leave
// no temporary and no backup without its document, and every document must load as its last acknowledged
// version or the one in flight when the program died. Lanes and documents run as separate tests, so the
// test runner spreads them over its jobs.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "console_session.h"

namespace {

namespace fs = std::filesystem;
using console_session::compact;
using console_session::LiveConsole;
using console_session::member;
using console_session::ok;
using console_session::text;

constexpr int kLanes = 5;
constexpr int kKillsPerLane = 25;  // 125 kills in all

enum class Doc { Settings, Store, Save, Layout, Selection, CustomFish, Turtles, Weather };
constexpr Doc kDocs[] = {Doc::Settings,  Doc::Store,      Doc::Save,    Doc::Layout,
                         Doc::Selection, Doc::CustomFish, Doc::Turtles, Doc::Weather};

const char* doc_name(Doc d) {
  switch (d) {
    case Doc::Settings: return "settings";
    case Doc::Store: return "store-mirror";
    case Doc::Save: return "game-save";
    case Doc::Layout: return "display-layout";
    case Doc::Selection: return "display-selection";
    case Doc::CustomFish: return "custom-fish-catalog";
    case Doc::Turtles: return "custom-turtles";
    case Doc::Weather: return "weather";
  }
  return "?";
}

// One document of the per-step kills: the writes that change it, the start of the file names of the
// document (its own file, its backup, their temporaries) and its name in the crash summary. The custom-fish
// catalog's change writes two documents, the catalog snapshot and the pond file that names it.
struct KilledDocument {
  Doc doc;
  const char* files;
  const char* name;
};
constexpr KilledDocument kKilledDocuments[] = {
    {Doc::Settings, "settings.v2.json", "settings"},
    {Doc::Store, "store.json", "store-mirror"},
    {Doc::Save, "save.json", "game-save"},
    {Doc::Layout, "display-layout.v2.json", "display-layout"},
    {Doc::Selection, "display.json", "display-selection"},
    {Doc::CustomFish, "custom-fish.catalog-", "custom-fish-catalog"},
    {Doc::CustomFish, "custom-fish.pond.", "custom-fish-pond"},
    {Doc::Turtles, "custom-turtles.", "custom-turtles"},
    {Doc::Weather, "real-weather.", "weather"},
};

// Changes of files in the program's data folder (its own log aside): a temporary made, written, closed,
// renamed into place, a backup linked. Killing the program on the n-th of them cuts a write at that step.
class FolderChanges {
 public:
  explicit FolderChanges(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) {
      ::inotify_add_watch(fd_, folder.c_str(),
                          IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE);
    }
  }
  ~FolderChanges() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderChanges(const FolderChanges&) = delete;
  FolderChanges& operator=(const FolderChanges&) = delete;

  // Forgets the changes so far.
  void drain() {
    while (take() > 0) {
    }
  }

  // Waits until `count` changes were seen since the last call (a real time limit only guards against a
  // program that stopped writing early).
  void wait_for(int count) {
    for (int seen = 0; seen < count && fd_ >= 0;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) return;
      seen += take();
    }
  }

 private:
  // The changes waiting to be read (none when nothing is waiting).
  int take() {
    alignas(inotify_event) char buf[4096];
    const ssize_t n = fd_ >= 0 ? ::read(fd_, buf, sizeof buf) : -1;
    int changes = 0;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      if (e->len == 0 || std::string_view(e->name) != "attach.log") ++changes;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
    return changes;
  }

  int fd_;
};

// A write sent to the program and what its document reads as once the write is done.
struct Write {
  Doc doc;
  std::string request;
  std::string after;
};

json::Value panel(LiveConsole& console, std::string_view cmd, std::string_view args = "{}") {
  return console.ask(R"({"op":"invoke","label":"settings","cmd":")" + std::string(cmd) + R"(","args":)" +
                     std::string(args) + "}");
}

json::Value editor(LiveConsole& console, std::string_view cmd, std::string_view args) {
  return console.ask(R"({"op":"invoke","label":"editor","cmd":")" + std::string(cmd) + R"(","args":)" +
                     std::string(args) + "}");
}

json::Value pond(LiveConsole& console, std::string_view cmd, std::string_view args = "{}") {
  return console.ask(R"({"op":"page_invoke","page":"host","cmd":")" + std::string(cmd) + R"(","args":)" +
                     std::string(args) + "}");
}

// A text answer that holds a JSON document (store_read, save_read), parsed; null when there is none.
json::Value document_of(const json::Value& answer) {
  const json::Value& result = member(answer, "result");
  return result.is_string() ? json::parse(*result.as_string()).value_or(json::Value()) : json::Value();
}

class ProgramKillTest : public console_session::ConsoleFolderTest, public ::testing::WithParamInterface<int> {
 protected:
  ProgramKillTest() : ConsoleFolderTest("yib-program-kill") {}

  // Starts the program and moves time until the main pond is ready, then takes the game lease for the
  // pond's save writes. Answers whether all of it went through.
  bool start(LiveConsole& console) {
    const bool ready = console_session::start_until_pond_ready(console);
    const json::Value lease = pond(console, "yib_game_lease_acquire");
    epoch_ = compact(member(member(lease, "result"), "writerEpoch"));
    return ready && ok(lease);
  }

  // Each document as the running program reads it back.
  std::map<Doc, std::string> read_back(LiveConsole& console) {
    std::map<Doc, std::string> seen;
    const json::Value settings = panel(console, "yib_settings_get");
    const json::Value& stored = member(settings, "result");
    seen[Doc::Settings] = ok(settings) ? settings_state(compact(member(stored, "revision")),
                                                        compact(member(member(stored, "values"), "clockX")))
                                       : "error " + compact(settings);
    const json::Value store = panel(console, "store_read");
    seen[Doc::Store] =
        ok(store) ? compact(member(member(document_of(store), "keys"), kStoreKey)) : "error " + compact(store);
    const json::Value save = pond(console, "save_read");
    seen[Doc::Save] = ok(save) ? compact(member(document_of(save), "data")) : "error " + compact(save);
    const json::Value layout = panel(console, "yib_display_layout_get");
    seen[Doc::Layout] = ok(layout) ? compact(member(member(member(layout, "result"), "config"), "revision"))
                                   : "error " + compact(layout);
    const json::Value fish = editor(console, "yib_custom_fish", R"({"request":{"op":"get"}})");
    const json::Value& catalog = member(member(fish, "result"), "catalog");
    seen[Doc::CustomFish] = ok(fish) ? "revision=" + compact(member(member(fish, "result"), "catalogRevision")) +
                                           " first=" + (catalog.as_array() && !catalog.as_array()->empty()
                                                            ? text(member(catalog.as_array()->front(), "id"))
                                                            : std::string("none"))
                                     : "error " + compact(fish);
    const json::Value turtles = editor(console, "yib_custom_turtle", R"({"request":{}})");
    seen[Doc::Turtles] = ok(turtles) ? compact(member(member(turtles, "result"), "revision"))
                                     : "error " + compact(turtles).substr(0, 300);
    const json::Value weather = panel(console, "yib_weather_get");
    seen[Doc::Weather] = ok(weather) ? compact(member(member(member(member(weather, "result"), "config"), "city"), "id"))
                                     : "error " + compact(weather);
    // With a layout on disk the layout decides the display, so the selection is read as the file it is.
    const std::string selection = console_session::read_file(data("display.json"));
    seen[Doc::Selection] = selection.ends_with('\n') ? selection.substr(0, selection.size() - 1) : selection;
    return seen;
  }

  static std::string settings_state(std::string_view revision, std::string_view clock_x) {
    return "revision=" + std::string(revision) + " clockX=" + std::string(clock_x);
  }

  // The next write of a document after the state `known` (the states every write before it leaves).
  Write next_write(Doc doc, std::map<Doc, std::string>& known) {
    const std::string n = std::to_string(++counter_);
    Write w{doc, {}, {}};
    switch (doc) {
      case Doc::Settings: {
        const std::string revision = std::to_string(settings_revision_ + 1);
        w.request = R"({"op":"invoke","label":"settings","cmd":"yib_settings_patch","args":{"request":)"
                    R"({"baseRevision":)" + std::to_string(settings_revision_) + R"(,"patch":{"clockX":)" + n + "}}}}";
        w.after = settings_state(revision, n);
        ++settings_revision_;
        break;
      }
      case Doc::Store:
        w.request = R"({"op":"invoke","label":"settings","cmd":"store_write","args":{"json":)" +
                    compact(json::Value(R"({"keys":{")" + std::string(kStoreKey) + R"(":")" + n + R"("},"v":1})")) +
                    "}}";
        w.after = compact(json::Value(n));
        break;
      case Doc::Save:
        w.request = R"({"op":"page_invoke","page":"host","cmd":"save_write","args":{"writerEpoch":)" + epoch_ +
                    R"(,"json":)" + compact(json::Value(R"({"data":{"coins":)" + n + "}}")) + "}}";
        w.after = R"({"coins":)" + n + "}";
        break;
      case Doc::Layout:
        w.request = R"({"op":"invoke","label":"settings","cmd":"yib_display_layout_commit","args":{"config":)"
                    R"({"schema":2,"layout":"single","ownerDisplayId":)" + json::quote(display_) +
                    R"(,"enabledDisplayIds":[)" + json::quote(display_) + R"(]},"baseRevision":)" +
                    std::to_string(layout_revision_) + "}}";
        w.after = std::to_string(++layout_revision_);
        break;
      case Doc::CustomFish: {
        const std::uint64_t revision = std::stoull(known[Doc::CustomFish].substr(std::string_view("revision=").size()));
        w.request = R"({"op":"invoke","label":"editor","cmd":"yib_custom_fish","args":{"request":{"op":"catalog",)"
                    R"("catalogRevision":)" + std::to_string(revision) + R"(,"list":[{"id":"f)" + n + R"("}]}}})";
        w.after = "revision=" + std::to_string(revision + 1) + " first=f" + n;
        break;
      }
      case Doc::Turtles: {
        const std::uint64_t revision = std::stoull(known[Doc::Turtles]);
        w.request = R"({"op":"invoke","label":"editor","cmd":"yib_custom_turtle","args":{"request":{"op":"park",)"
                    R"("ids":[],"baseRevision":)" + std::to_string(revision) + "}}}";
        w.after = std::to_string(revision + 1);
        break;
      }
      case Doc::Weather:
        w.request = R"({"op":"invoke","label":"settings","cmd":"yib_weather_set","args":{"config":{"schema":1,)"
                    R"("enabled":true,"city":{"id":")" + n + R"(","name":"Kill"}}}})";
        w.after = compact(json::Value(n));
        break;
      case Doc::Selection: {
        // Once a layout is stored it decides the main pond's display: only its base may still be chosen.
        const bool layout_stored = known[Doc::Layout] != "0";
        const std::string id = !layout_stored && known[Doc::Selection] == display_ ? "all" : display_;
        w.request =
            R"({"op":"invoke","label":"settings","cmd":"yib_display_set","args":{"id":)" + json::quote(id) + "}}";
        w.after = id;
        break;
      }
    }
    known[doc] = w.after;
    return w;
  }

  // The temporaries under the scratch folder (the profile with its data folders, the runtime folder).
  std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      if (e.path().extension() == ".tmp") found.push_back(fs::relative(e.path(), dir_).string());
    }
    return found;
  }

  // The first start: it sets the scene (the display the writes pick) and reads what each document holds.
  void first_start(const std::vector<std::string>& env, std::map<Doc, std::string>& acknowledged) {
    LiveConsole console(env, {"--virtual-time"});
    ASSERT_TRUE(start(console));
    const json::Value displays = panel(console, "yib_displays");
    ASSERT_TRUE(ok(displays)) << compact(displays);
    display_ = text(member(member(displays, "result").as_array()->at(0), "id"));
    acknowledged = read_back(console);
    ASSERT_TRUE(ok(console.ask(R"({"op":"quit"})")));
  }

  // Backups whose document is gone: a backup belongs beside its document ("<name>.bak" beside "<name>"),
  // apart from the copies the first settings run keeps of the store mirror.
  std::vector<std::string> orphan_backups() const {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      if (!name.ends_with(".bak") || name.starts_with("store.settings-migration.")) continue;
      if (!fs::exists(e.path().parent_path() / name.substr(0, name.size() - 4)))
        found.push_back(fs::relative(e.path(), dir_).string());
    }
    return found;
  }

  // The next start after a kill: nothing the kill left behind stays, and every document reads as its last
  // acknowledged version or, for the write in flight, as that write left it. Answers whether the write in
  // flight landed; updates `acknowledged` and the revisions the next writes build on.
  bool check_start(LiveConsole& console, std::map<Doc, std::string>& acknowledged, const std::optional<Write>& in_flight) {
    bool landed = false;
    EXPECT_TRUE(start(console));
    EXPECT_EQ(temporaries(), std::vector<std::string>());
    EXPECT_EQ(orphan_backups(), std::vector<std::string>());
    const std::map<Doc, std::string> seen = read_back(console);
    for (Doc d : kDocs) {
      const bool applied = in_flight && in_flight->doc == d && seen.at(d) == in_flight->after;
      EXPECT_TRUE(seen.at(d) == acknowledged.at(d) || applied)
          << doc_name(d) << ": reads " << seen.at(d) << ", acknowledged " << acknowledged.at(d)
          << (in_flight && in_flight->doc == d ? ", in flight " + in_flight->after : std::string());
      landed = landed || applied;
    }
    acknowledged = seen;
    settings_revision_ = std::stoull(seen.at(Doc::Settings).substr(std::string_view("revision=").size()));
    layout_revision_ = std::stoull(seen.at(Doc::Layout));
    return landed;
  }

  static constexpr std::string_view kStoreKey = "yib.killTest";
  std::string epoch_;
  std::string display_;
  std::uint64_t settings_revision_ = 0;
  std::uint64_t layout_revision_ = 0;
  int counter_ = 0;
};

TEST_P(ProgramKillTest, KillsDuringWritesLoseNoAcknowledgedWriteAndLeaveNoTemporary) {
  const int lane = GetParam();
  std::mt19937 random(static_cast<unsigned>(1000 + lane));
  const std::vector<std::string> env = console_session::environment(dir_);

  // What each document holds as far as the program acknowledged it; the first start sets the scene.
  std::map<Doc, std::string> acknowledged;
  ASSERT_NO_FATAL_FAILURE(first_start(env, acknowledged));

  int mid_stream = 0;
  int in_flight_applied = 0;
  int left_by_kills = 0;
  std::optional<Write> in_flight;  // the write the last kill cut, if it cut one
  for (int kill = 0; kill <= kKillsPerLane; ++kill) {
    SCOPED_TRACE("start after kill " + std::to_string(kill));
    LiveConsole console(env, {"--virtual-time"});
    ASSERT_TRUE(start(console));
    // The start swept what the last kill left, and every document holds its last acknowledged version or
    // the one that was in flight (nothing after it was started).
    ASSERT_EQ(temporaries(), std::vector<std::string>());
    ASSERT_EQ(orphan_backups(), std::vector<std::string>());
    const std::map<Doc, std::string> seen = read_back(console);
    for (Doc d : kDocs) {
      const bool landed = in_flight && in_flight->doc == d && seen.at(d) == in_flight->after;
      ASSERT_TRUE(seen.at(d) == acknowledged.at(d) || landed)
          << doc_name(d) << ": reads " << seen.at(d) << ", acknowledged " << acknowledged.at(d)
          << (in_flight && in_flight->doc == d ? ", in flight " + in_flight->after : std::string());
      in_flight_applied += landed ? 1 : 0;
    }
    acknowledged = seen;
    in_flight.reset();
    if (kill == kKillsPerLane) break;
    settings_revision_ = std::stoull(seen.at(Doc::Settings).substr(std::string_view("revision=").size()));
    layout_revision_ = std::stoull(seen.at(Doc::Layout));

    // A stream of writes sent at once; the program is killed after a random number of them answered.
    std::map<Doc, std::string> known = acknowledged;
    std::vector<Write> stream;
    const int length = 6 + static_cast<int>(random() % 10);
    for (int i = 0; i < length; ++i) stream.push_back(next_write(kDocs[random() % std::size(kDocs)], known));
    // Once a random number of writes answered, the kill comes a random number of file changes later: inside
    // one of the writes still to come (each makes more changes than that).
    FolderChanges changes(data(""));
    for (const Write& w : stream) ASSERT_TRUE(console.send(w.request));
    const std::size_t wait_for = random() % (stream.size() - 2);
    std::vector<json::Value> answers;
    for (std::size_t i = 0; i < wait_for; ++i) answers.push_back(console.next_answer());
    changes.drain();
    changes.wait_for(1 + static_cast<int>(random() % 8));
    for (json::Value& a : console.kill_hard()) answers.push_back(std::move(a));

    ASSERT_LE(answers.size(), stream.size());
    for (std::size_t i = 0; i < answers.size(); ++i) {
      ASSERT_TRUE(ok(answers[i])) << stream[i].request << " -> " << compact(answers[i]);
      acknowledged[stream[i].doc] = stream[i].after;
    }
    if (answers.size() < stream.size()) {
      in_flight = stream[answers.size()];
      ++mid_stream;
    }
    left_by_kills += static_cast<int>(temporaries().size());
  }
  std::printf("program kills: lane=%d kills=%d mid-stream=%d in-flight-applied=%d temporaries-left-by-kills=%d\n",
              lane, kKillsPerLane, mid_stream, in_flight_applied, left_by_kills);
}

INSTANTIATE_TEST_SUITE_P(Lanes, ProgramKillTest, ::testing::Range(0, kLanes));

constexpr const char* kSteps[] = {"create_temp", "write_temp", "flush_temp", "close_temp", "verify_temp", "backup", "rename"};

// One document per test: the program is killed at each step of each file write that one write of the
// document makes (its backup's, its own, a second file's), one start per kill, and the next start must
// find every acknowledged write and nothing the kill left behind.
class EveryStepKill : public ProgramKillTest {};

TEST_P(EveryStepKill, AKillAtAnyStepOfADocumentWriteLosesNothingAcknowledged) {
  const KilledDocument& killed = kKilledDocuments[GetParam()];
  const Doc doc = killed.doc;
  SCOPED_TRACE(killed.name);
  const std::vector<std::string> env = console_session::environment(dir_);
  std::map<Doc, std::string> acknowledged;
  ASSERT_NO_FATAL_FAILURE(first_start(env, acknowledged));

  int kills = 0;
  int in_flight_applied = 0;
  int left_by_kills = 0;
  auto console = std::make_unique<LiveConsole>(env, std::vector<std::string>{"--virtual-time"});
  in_flight_applied += check_start(*console, acknowledged, std::nullopt);
  for (const char* step : kSteps) {
    // The (skip + 1)-th file write of the document to reach the step ends the program, until one write
    // passes the step in every file it writes.
    for (int skip = 0;; ++skip) {
      SCOPED_TRACE(std::string(step) + " of file write " + std::to_string(skip + 1));
      ASSERT_TRUE(ok(console->ask(R"({"op":"cut_write","kill":true,"step":")" + std::string(step) +
                                  R"(","file":")" + killed.files + R"(","skip":)" + std::to_string(skip) + "}")));
      std::map<Doc, std::string> known = acknowledged;
      const Write w = next_write(doc, known);
      const json::Value answer = console->ask(w.request);
      if (!answer.is_null()) {
        ASSERT_TRUE(ok(answer)) << w.request << " -> " << compact(answer);
        acknowledged[doc] = w.after;
        EXPECT_EQ(member(console->ask(R"({"op":"cut_write"})"), "pending"), json::Value(true)) << "armed, never reached";
        EXPECT_TRUE(ok(console->ask(R"({"op":"cut_write","clear":true})")));
        break;
      }
      ++kills;
      (void)console->kill_hard();
      left_by_kills += static_cast<int>(temporaries().size());
      console = std::make_unique<LiveConsole>(env, std::vector<std::string>{"--virtual-time"});
      in_flight_applied += check_start(*console, acknowledged, w);
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GT(kills, 0);
  EXPECT_TRUE(ok(console->ask(R"({"op":"quit"})")));
  std::printf("program kills: document=%s kills=%d in-flight-applied=%d temporaries-left-by-kills=%d\n", killed.name,
              kills, in_flight_applied, left_by_kills);
}

std::string every_step_name(const ::testing::TestParamInfo<int>& info) {
  std::string name;
  bool upper = true;
  for (const char c : std::string_view(kKilledDocuments[info.param].name)) {
    if (c == '-') {
      upper = true;
      continue;
    }
    name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Documents, EveryStepKill, ::testing::Range(0, static_cast<int>(std::size(kKilledDocuments))),
                         every_step_name);

}  // namespace

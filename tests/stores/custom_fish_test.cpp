#include "stores/custom_fish.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "custom_fish_fixture.h"
#include "stores/custom_fish_recovery.h"
#include "stores/store_mirror.h"

namespace {

using namespace fish_test;
using stores::PondInstance;
using stores::PondKey;

const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value missing;
  const json::Value* m = v.find(key);
  return m ? *m : missing;
}

// The request handler over a registry of pond hosts kept by the test.
class FishRequests : public FishTest {
 protected:
  void SetUp() override {
    FishTest::SetUp();
    base::clock::install_virtual(1'800'000'000'000);
    stores::CustomFishHostServices s;
    s.instances = [this]() -> base::Result<std::vector<PondInstance>> {
      if (poisoned_) return base::err(std::string("REGISTRY_UNAVAILABLE"));
      return instances_;
    };
    s.post_page_script = [this](PondKey key, std::string script) -> base::Result<void> {
      posts_.emplace_back(key, std::move(script));
      return {};
    };
    stores::set_custom_fish_host_services(std::move(s));
  }

  // The main pond host (instance "legacy", showing the primary display), ready.
  void add_main_pond() { instances_.push_back({"legacy", kMain, true, 2}); }

  json::Value ask(std::string_view request, std::optional<PondKey> caller = std::nullopt) {
    auto answer = stores::custom_fish_request(dir_, J(request), caller);
    if (!answer) return json::Value("ERR:" + answer.error());
    return std::move(*answer);
  }
  std::string error(std::string_view request, std::optional<PondKey> caller = std::nullopt) {
    auto answer = stores::custom_fish_request(dir_, J(request), caller);
    return answer ? "<ok>" : answer.error();
  }
  // The answer's fish as "id@display#slot:progress", the display as its index in ids_.
  std::string fish(const json::Value& answer) const {
    std::string out;
    for (const json::Value& f : *at(answer, "fish").as_array()) {
      out += *at(f, "id").as_string();
      if (const std::string* d = at(f, "displayId").as_string()) {
        out += "@" + std::to_string(std::find(ids_.begin(), ids_.end(), *d) - ids_.begin()) + "#" +
               at(f, "slot").as_number()->text;
      }
      out += ":" + at(f, "progress").as_number()->text + " ";
    }
    return out;
  }
  std::string display(int i) const { return json::quote(ids_[static_cast<std::size_t>(i)]); }
  // A catalog of the given ids, saved from the panel at the current revision.
  json::Value save_catalog(const std::vector<std::string>& ids) {
    const json::Value current = ask("{}");
    std::string list;
    for (const std::string& id : ids) list += (list.empty() ? "" : ",") + E(id);
    return ask(R"({"op":"catalog","catalogRevision":)" + C(at(current, "catalogRevision")) + R"(,"list":[)" + list +
               "]}");
  }
  std::string place(std::string_view id, int display_index, int slot, std::string_view extra = "") {
    return error(R"({"op":"place","id":")" + std::string(id) + R"(","displayId":)" + display(display_index) +
                 R"(,"slot":)" + std::to_string(slot) + std::string(extra) + "}");
  }

  // A pond at catalog revision 5 whose newest snapshot is revision 4, beside an older catalog that holds a
  // design "c" the snapshot lacks: the first request recovers and sets "c" aside.
  void put_folder_with_a_design_set_aside() {
    put("custom-fish.pond.v1.json", pond(5, {"a"}));
    put("custom-fish.catalog-4.v1.json", catalog(4, E("a")));
    put("custom-fish.catalog.v1.json", catalog(1, E("a") + "," + R"({"id":"c","name":"Koi"})"));
  }

  static constexpr PondKey kMain{100, 1};
  std::vector<PondInstance> instances_;
  std::vector<std::pair<PondKey, std::string>> posts_;
  bool poisoned_ = false;
};

TEST_F(FishRequests, CapacitiesFollowTheSettingsAndTheLayout) {
  auto capacities = [&] {
    std::string out;
    const json::Value answer = ask(R"({"op":"capacity"})");
    for (const json::Value& d : *at(answer, "displays").as_array()) {
      out += C(at(d, "capacity")) + (at(d, "override") == json::Value(true) ? "o" : "") + " ";
    }
    return out;
  };
  EXPECT_EQ(capacities(), "66 66 ");
  const std::string layout_head = R"({"schema":2,"revision":1,"layout":"independent","globalPondDefaults":{"fishCount":50},)";
  struct Case {
    std::string settings;
    std::string per_display;  // the second display's entry
    const char* expected;
  };
  const Case cases[] = {
      {R"({"fishCount":30})", "{}", "50 50 "},
      {R"({"fishCount":30,"__fishCountUnified":true})", "{}", "30 30 "},
      {R"({"fishCount":30,"__fishCountUnified":true})", R"({"fishCountIndependent":true,"pondOverrides":{"fishCount":500}})", "30 200o "},
      {R"({"fishCount":30})", R"({"pondOverrides":{"fishCount":5}})", "50 10 "},
      {R"({"fishCount":20.0,"__fishCountUnified":true})", "{}", "66 66 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings + " " + c.per_display);
    put("store.json", mirror("", c.settings));
    put("display-layout.v2.json", layout_head + R"("perDisplay":{)" + display(1) + ":" + c.per_display + "}}");
    EXPECT_EQ(capacities(), c.expected);
  }

  // A rewrite of the mirror that keeps its size and modification time is still seen (the cache follows the
  // writers, not only the file times).
  std::filesystem::remove(file("display-layout.v2.json"));
  ASSERT_TRUE(stores::store_write_guarded(dir_, mirror("", R"({"fishCount":31})"), "panel"));
  EXPECT_EQ(capacities(), "31 31 ");
  const auto stamp = std::filesystem::last_write_time(file("store.json"));
  ASSERT_TRUE(stores::store_write_guarded(dir_, mirror("", R"({"fishCount":42})"), "panel"));
  std::filesystem::last_write_time(file("store.json"), stamp);
  EXPECT_EQ(capacities(), "42 42 ");

  // "capacity" never loads the custom-fish documents, so it answers while they are damaged.
  put("custom-fish.pond.v1.json", "{");
  EXPECT_TRUE(at(ask(R"({"op":"capacity"})"), "displays").is_array());
  EXPECT_EQ(error(R"({"op":"get"})"), "CUSTOM_DATA_CORRUPT");
}

TEST_F(FishRequests, PanelCatalogsPlacesParksAndLocates) {
  add_main_pond();
  json::Value a = ask("7");  // not an object: a "get"
  EXPECT_EQ(C(at(a, "catalogRevision")), "1");
  EXPECT_EQ(C(at(a, "catalog")), "[]");
  EXPECT_EQ(at(a, "displays").as_array()->size(), 2u);
  EXPECT_EQ(at(at(a, "displays").as_array()->front(), "active"), json::Value(true));
  EXPECT_EQ(at(at(a, "displays").as_array()->back(), "active"), json::Value(false));
  EXPECT_EQ(C(at(a, "recoveryMode")), R"("restored")");
  EXPECT_EQ(at(a, "recoveryNotice"), json::Value(false));

  a = save_catalog({"a", "b", "c"});
  EXPECT_EQ(C(at(a, "catalogRevision")), "2");
  EXPECT_EQ(fish(a), "a:86400.0 b:86400.0 c:86400.0 ");
  EXPECT_EQ(C(at(a, "catalog")), R"([{"id":"a"},{"id":"b"},{"id":"c"}])") << "the request named the old revision";
  EXPECT_TRUE(at(ask(R"({"catalogRevision":2})"), "catalog").is_null()) << "the page holds this revision";
  EXPECT_EQ(peek("custom-fish.catalog-2.v1.json"), catalog(2, E("a") + "," + E("b") + "," + E("c")));

  // Placing: a fry only when asked; an occupied slot needs its occupant named.
  EXPECT_EQ(place("a", 0, 0, R"(,"fry":true)"), "<ok>");
  EXPECT_EQ(place("b", 0, 1), "<ok>");
  EXPECT_EQ(place("c", 0, 0), "CUSTOM_TARGET_CHANGED");
  EXPECT_EQ(place("c", 0, 0, R"(,"expectedId":"b")"), "CUSTOM_TARGET_CHANGED");
  EXPECT_EQ(place("c", 0, 0, R"(,"expectedId":"a")"), "<ok>");
  a = ask("{}");
  EXPECT_EQ(fish(a), "a:0.0 b@0#1:86400.0 c@0#0:86400.0 ");

  struct Refusal {
    std::string request;
    const char* code;
  };
  const Refusal refusals[] = {
      {R"({"op":"place","displayId":"x","slot":0})", "CUSTOM_ID_REQUIRED"},
      {R"({"op":"place","id":"a","slot":0})", "CUSTOM_DISPLAY_REQUIRED"},
      {R"({"op":"place","id":"a","displayId":)" + display(1) + R"(,"slot":0})", "DISPLAY_UNAVAILABLE"},
      {R"({"op":"place","id":"a","displayId":)" + display(0) + R"(,"slot":66})", "CUSTOM_SLOT_INVALID"},
      {R"({"op":"place","id":"a","displayId":)" + display(0) + R"(,"slot":1.0})", "CUSTOM_SLOT_INVALID"},
      {R"({"op":"place","id":"zz","displayId":)" + display(0) + R"(,"slot":5})", "CUSTOM_NOT_FOUND"},
      {R"({"op":"park"})", "CUSTOM_IDS_REQUIRED"},
      {R"({"op":"locate","id":"a"})", "CUSTOM_NOT_IN_POND"},
      {R"({"op":"catalog","catalogRevision":1,"list":[]})", "CUSTOM_TARGET_CHANGED"},
      {R"({"op":"catalog","catalogRevision":2,"list":[{"id":"a"},{"id":"a"}]})", "CUSTOM_CATALOG_INVALID"},
      {R"({"op":"tick","seconds":1})", "CUSTOM_HOST_REQUIRED"},
      {R"({"op":"Get"})", "CUSTOM_OPERATION_UNKNOWN"},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(error(r.request), r.code) << r.request;
  EXPECT_EQ(fish(ask("{}")), "a:0.0 b@0#1:86400.0 c@0#0:86400.0 ") << "refusals change nothing";

  // Locate is shown for 7 seconds.
  ASSERT_EQ(error(R"({"op":"locate","id":"b"})"), "<ok>");
  EXPECT_EQ(at(ask("{}"), "locateId"), json::Value("b"));
  ASSERT_TRUE(base::clock::advance(7'000));
  EXPECT_TRUE(at(ask("{}"), "locateId").is_null());

  // Parking, and a catalog without a design drops its fish; an unchanged catalog keeps the revision.
  ASSERT_EQ(error(R"({"op":"park","ids":["b",5,"nope"]})"), "<ok>");
  a = save_catalog({"c", "a"});
  EXPECT_EQ(C(at(a, "catalogRevision")), "3");
  EXPECT_EQ(fish(a), "a:0.0 c@0#0:86400.0 ");
  EXPECT_EQ(names("recovery-original"),
            (std::vector<std::string>{"custom-fish.catalog-2.v1.json", "custom-fish.catalog-3.v1.json",
                                      "custom-fish.pond.v1.json", "custom-fish.pond.v1.json.bak"}));
  a = save_catalog({"c", "a"});
  EXPECT_EQ(C(at(a, "catalogRevision")), "3");
  EXPECT_TRUE(std::filesystem::exists(file("custom-fish.catalog-2.v1.json")));
  a = save_catalog({"c"});
  EXPECT_FALSE(std::filesystem::exists(file("custom-fish.catalog-2.v1.json"))) << "older than the previous revision";

  // The pond file holds what the answer shows.
  const stores::Pond stored = *stores::deserialize_pond(J(peek("custom-fish.pond.v1.json")));
  EXPECT_EQ(stores::fish_list_to_value(stored.fish), at(a, "fish"));
  EXPECT_EQ(stored.catalog_revision, 4u);
}

TEST_F(FishRequests, PondTicksGrowTheFishOfTheirDisplay) {
  add_main_pond();
  save_catalog({"a", "b", "far"});
  ASSERT_EQ(place("a", 0, 0, R"(,"fry":true)"), "<ok>");
  ASSERT_EQ(place("b", 0, 1, R"(,"fry":true)"), "<ok>");
  instances_.push_back({ids_[1], {200, 1}, true, 0});
  ASSERT_EQ(place("far", 1, 0, R"(,"fry":true)"), "<ok>");

  // The first tick of a display adds at most 5 s whatever it says; later ones the time since the previous
  // tick, at most 10 s; food comes on top, at most 600 s per hour-long window.
  json::Value a = ask(R"({"op":"tick","seconds":60,"food":{"b":7}})", kMain);
  EXPECT_EQ(fish(a), "a@0#0:5.0 b@0#1:605.0 far@1#0:0.0 ");
  EXPECT_EQ(at(a, "sourceDisplayId"), json::Value(ids_[0]));
  ASSERT_TRUE(base::clock::advance(3'000));
  EXPECT_EQ(fish(ask(R"({"op":"tick","seconds":60,"food":{"b":1}})", kMain)), "a@0#0:8.0 b@0#1:608.0 far@1#0:0.0 ");
  ASSERT_TRUE(base::clock::advance(60'000));
  EXPECT_EQ(fish(ask(R"({"op":"tick","seconds":60})", kMain)), "a@0#0:18.0 b@0#1:618.0 far@1#0:0.0 ");
  for (const char* junk : {R"("seconds":-4)", R"("seconds":"9")", R"("x":1)"}) {
    ASSERT_TRUE(base::clock::advance(1'000));
    EXPECT_EQ(fish(ask(R"({"op":"tick",)" + std::string(junk) + "}", kMain)), "a@0#0:18.0 b@0#1:618.0 far@1#0:0.0 ")
        << junk;
  }
  json::Value b = at(ask("{}"), "fish").as_array()->at(1);
  EXPECT_EQ(C(at(b, "windowBonus")), "600.0");
  EXPECT_EQ(C(at(b, "feedBonus")), "600.0");

  // Slot reports of the ticking display are kept (200 at most) and answered under `runtime`.
  std::string slots;
  for (int i = 0; i < 205; ++i) slots += std::string(i ? "," : "") + R"({"slot":)" + std::to_string(i) + "}";
  a = ask(R"({"op":"tick","slots":[{"slot":1,"name":")" + std::string(90, 'n') + R"(","color":"#123"},"x",)" + slots + "]}",
          kMain);
  const json::Array& reports = *at(at(a, "runtime"), ids_[0]).as_array();
  EXPECT_EQ(reports.size(), 200u);
  EXPECT_EQ(C(reports[0]), R"({"color":"#123","name":")" + std::string(80, 'n') + R"(","slot":1})");
  EXPECT_EQ(C(reports[1]), R"({"color":"#ffffff","name":"","slot":null})");

  // A second pond host of the same display is refused while the first is ready, and takes over after.
  const PondKey second{300, 1};
  instances_.push_back({ids_[0], second, true, 0});
  EXPECT_EQ(error(R"({"op":"tick","seconds":1})", second), "CUSTOM_DISPLAY_WRITER_EXISTS");
  instances_[0].ready = false;
  EXPECT_EQ(error(R"({"op":"tick","seconds":1})", second), "<ok>");
  EXPECT_EQ(error(R"({"op":"tick","seconds":1})", kMain), "CUSTOM_SOURCE_NOT_READY");

  // Pond hosts may not change the catalog or the places; unknown and odd callers are refused.
  EXPECT_EQ(error(R"({"op":"park","ids":[]})", second), "CUSTOM_PANEL_REQUIRED");
  EXPECT_EQ(error("{}", PondKey{999, 1}), "INSTANCE_STALE");
  instances_.push_back({"odd", {400, 1}, true, 1});
  EXPECT_EQ(error("{}", PondKey{400, 1}), "CUSTOM_SOURCE_NOT_READY");
  poisoned_ = true;
  EXPECT_EQ(error("{}"), "REGISTRY_UNAVAILABLE");
}

TEST_F(FishRequests, GrowthStopsAtAdultAndFeedingWindowsRestart) {
  add_main_pond();
  save_catalog({"a"});
  ASSERT_EQ(place("a", 0, 0, R"(,"fry":true)"), "<ok>");
  // A fish close to adult and far into its window, written by the test.
  stores::reset_custom_fish_for_testing();
  stores::Pond p = *stores::deserialize_pond(J(peek("custom-fish.pond.v1.json")));
  p.fish[0].progress = 86'399.0;
  p.fish[0].window_runtime = 3'598.0;
  p.fish[0].window_bonus = 500.0;
  put("custom-fish.pond.v1.json", stores::serialize_pond(p));
  json::Value f = at(ask(R"({"op":"tick","seconds":5,"food":{"a":7}})", kMain), "fish").as_array()->at(0);
  EXPECT_EQ(C(at(f, "progress")), "86400.0");
  EXPECT_EQ(C(at(f, "windowRuntime")), "3.0") << "the window started again";
  EXPECT_EQ(C(at(f, "windowBonus")), "600.0");
  ASSERT_TRUE(base::clock::advance(5'000));
  f = at(ask(R"({"op":"tick","seconds":5})", kMain), "fish").as_array()->at(0);
  EXPECT_EQ(C(at(f, "runtime")), "5.0") << "a grown fish no longer counts";
}

TEST_F(FishRequests, SlotsFollowAShrinkingCapacity) {
  add_main_pond();
  std::vector<std::string> ids;
  for (int i = 0; i < 11; ++i) ids.push_back("f" + std::to_string(i));
  put("store.json", mirror("", R"({"fishCount":20})"));
  save_catalog(ids);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(place(ids[static_cast<std::size_t>(i)], 0, 19 - 2 * i), "<ok>");
  put("store.json", mirror("", R"({"fishCount":10})"));
  EXPECT_EQ(fish(ask("{}")), "f0@0#0:86400.0 f1@0#1:86400.0 f2@0#2:86400.0 f3@0#3:86400.0 f4@0#4:86400.0 "
                             "f5@0#9:86400.0 f6@0#7:86400.0 f7@0#5:86400.0 f8:86400.0 f9:86400.0 f10:86400.0 ");
  // A display holding more fish than it may keeps its slots as they are.
  put("store.json", mirror("", R"({"fishCount":20})"));
  for (int i = 8; i < 11; ++i) ASSERT_EQ(place(ids[static_cast<std::size_t>(i)], 0, 7 + i), "<ok>");
  const std::string crowded = fish(ask("{}"));
  EXPECT_NE(crowded.find("f10@0#17"), std::string::npos) << crowded;
  put("store.json", mirror("", R"({"fishCount":10})"));
  EXPECT_EQ(fish(ask("{}")), crowded);
}

TEST_F(FishRequests, PanelChangesNoticeTheAffectedPonds) {
  add_main_pond();
  instances_.push_back({ids_[1], {200, 1}, true, 0});
  save_catalog({"a", "b"});
  posts_.clear();
  ASSERT_EQ(place("a", 1, 3), "<ok>");
  ASSERT_EQ(posts_.size(), 1u);
  EXPECT_EQ(posts_[0].first, (PondKey{200, 1}));
  const std::string& script = posts_[0].second;
  const std::string head = "window.dispatchEvent(new CustomEvent('yib-custom-fish-change',{detail:";
  ASSERT_EQ(script.rfind(head, 0), 0u) << script;
  ASSERT_TRUE(script.ends_with("}));void 0"));
  const json::Value lease = J(script.substr(head.size(), script.size() - head.size() - 10));
  EXPECT_EQ(at(lease, "action"), json::Value("place"));
  EXPECT_EQ(at(lease, "displayId"), json::Value(ids_[1]));
  EXPECT_EQ(C(at(lease, "slot")), "3");
  EXPECT_EQ(C(at(lease, "expiresAt")), "1800000010000");
  EXPECT_EQ(at(lease, "token").as_string()->rfind(std::to_string(::getpid()) + "-", 0), 0u);

  // Moving it to the main pond's display tells both; a catalog change tells every display with fish; a
  // read tells nobody.
  posts_.clear();
  ASSERT_EQ(place("a", 0, 0), "<ok>");
  EXPECT_EQ(posts_.size(), 2u);
  posts_.clear();
  ask("{}");
  EXPECT_TRUE(posts_.empty());
}

TEST_F(FishRequests, AFailedWriteLeavesDocumentsAndFilesAsTheyWere) {
  add_main_pond();
  save_catalog({"a"});
  const std::string pond_file = peek("custom-fish.pond.v1.json");
  for (const base::fs::WriteStep step : {base::fs::WriteStep::CreateTemp, base::fs::WriteStep::VerifyTemp,
                                         base::fs::WriteStep::Backup, base::fs::WriteStep::Rename}) {
    SCOPED_TRACE(std::string(base::fs::write_step_name(step)));
    base::fs::fail_next_write_for_testing(step);
    EXPECT_EQ(place("a", 0, 2), "injected failure (os error 5)");
    EXPECT_EQ(peek("custom-fish.pond.v1.json"), pond_file);
    EXPECT_EQ(fish(ask("{}")), "a:86400.0 ");
  }
  // A catalog change cut at its snapshot keeps the old revision and list.
  base::fs::fail_next_write_for_testing(base::fs::WriteStep::Rename);
  EXPECT_EQ(error(R"({"op":"catalog","catalogRevision":2,"list":[{"id":"a"},{"id":"b"}]})"),
            "injected failure (os error 5)");
  const json::Value a = ask(R"({"catalogRevision":0})");
  EXPECT_EQ(C(at(a, "catalogRevision")), "2");
  EXPECT_EQ(C(at(a, "catalog")), R"([{"id":"a"}])");
}

// A request that writes holds the state across its flushed writes; a get that writes nothing answers
// meanwhile from what the last finished request left, and sees the change once the write is done.
TEST_F(FishRequests, AGetDoesNotWaitForAWriteInProgress) {
  add_main_pond();
  save_catalog({"a"});
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  stores::set_custom_fish_write_hook_for_testing([&] {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  auto writer = std::async(std::launch::async, [&] {
    return error(R"({"op":"catalog","catalogRevision":2,"list":[{"id":"a"},{"id":"b"}]})");
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
  }
  auto reader = std::async(std::launch::async, [&] { return ask(R"({"op":"get","catalogRevision":0})"); });
  const bool answered = reader.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(answered) << "the get waited for the write";
  const json::Value during = reader.get();
  EXPECT_EQ(C(at(during, "catalog")), R"([{"id":"a"}])");
  EXPECT_EQ(writer.get(), "<ok>");
  stores::set_custom_fish_write_hook_for_testing({});
  EXPECT_EQ(C(at(ask(R"({"op":"get","catalogRevision":0})"), "catalog")), R"([{"id":"a"},{"id":"b"}])");
}

TEST_F(FishRequests, DesignsSetAsideCanBeTakenBack) {
  put_folder_with_a_design_set_aside();
  json::Value a = ask("{}");
  EXPECT_EQ(C(at(a, "recoveryChoices")), R"([{"definition":{"id":"c","name":"Koi"},"index":0}])");
  EXPECT_EQ(at(a, "recoveryNotice"), json::Value(true));
  EXPECT_EQ(C(at(a, "catalogRevision")), "4");

  EXPECT_EQ(error(R"({"op":"recover_select","catalogRevision":4,"indices":[1]})"), "CUSTOM_TARGET_CHANGED");
  EXPECT_EQ(error(R"({"op":"recover_select","catalogRevision":4,"indices":[0,0]})"), "CUSTOM_IDS_REQUIRED");
  a = ask(R"({"op":"recover_select","catalogRevision":4,"indices":[]})");
  EXPECT_EQ(C(at(a, "catalogRevision")), "5");
  a = ask(R"({"op":"recover_select","catalogRevision":5,"indices":[0]})");
  const std::string id = stores::recovered_fish_id(0, J(R"({"id":"c","name":"Koi"})"));
  EXPECT_EQ(C(at(a, "catalog")), R"([{"id":"a"},{"id":")" + id + R"(","name":"Koi"}])");
  EXPECT_EQ(fish(a), "a:86400.0 " + id + ":86400.0 ");
  EXPECT_EQ(C(at(a, "recoveryChoices")), "[]");
}

// With the pond file and its backup gone, the catalog starts again at revision 1 below snapshots that
// still hold the user's designs: catalog edits prune only the snapshots below the new revision (all but
// the previous one), never a higher one or its backup.
TEST_F(FishRequests, CatalogEditsKeepSnapshotsAboveTheRevisionInForce) {
  put("custom-fish.catalog-17.v1.json", catalog(17, E("koi")));
  put("custom-fish.catalog-17.v1.json.bak", catalog(17, E("koi") + "," + E("carp")));
  EXPECT_EQ(C(at(ask("{}"), "catalogRevision")), "1");
  for (const char* id : {"a", "b", "c"}) ASSERT_FALSE(at(save_catalog({id}), "catalogRevision").is_null());
  EXPECT_EQ(C(at(ask("{}"), "catalogRevision")), "4");
  EXPECT_EQ(names("pond"), (std::vector<std::string>{"custom-fish.catalog-17.v1.json", "custom-fish.catalog-17.v1.json.bak",
                                                     "custom-fish.catalog-3.v1.json", "custom-fish.catalog-4.v1.json"}));
  EXPECT_EQ(peek("custom-fish.catalog-17.v1.json"), catalog(17, E("koi")));
  // When the new line reaches revision 17, the old snapshot is kept aside before the new one takes its
  // name, and no later prune removes that copy.
  for (int edit = 0; edit < 16; ++edit) ASSERT_FALSE(at(save_catalog({"d" + std::to_string(edit)}), "catalogRevision").is_null());
  EXPECT_EQ(C(at(ask("{}"), "catalogRevision")), "20");
  std::vector<std::string> kept;
  for (const std::string& n : names()) {
    if (n.find("recovery-original") != std::string::npos) kept.push_back(n);
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].starts_with("custom-fish.catalog-17.v1.json.recovery-original-")) << kept[0];
  EXPECT_EQ(peek(kept[0]), catalog(17, E("koi")));
}

// An edit refused at either of its writes leaves the snapshots as it found them: a snapshot of an earlier
// catalog at the revision it reaches is back under its name, no copy of it stays, and the edit that lands
// keeps it aside once.
TEST_F(FishRequests, ARefusedCatalogEditPutsTheSnapshotOfItsRevisionBack) {
  const std::string earlier = catalog(2, E("koi"));
  put("custom-fish.catalog-2.v1.json", earlier);
  ASSERT_EQ(C(at(ask("{}"), "catalogRevision")), "1");
  for (const char* refused : {"custom-fish.catalog-2.v1.json", "custom-fish.pond.v1.json"}) {
    SCOPED_TRACE(refused);
    base::fs::inject_write_for_testing(
        base::fs::WriteInjection{.step = base::fs::WriteStep::Rename, .file_prefix = refused});
    EXPECT_EQ(error(R"({"op":"catalog","catalogRevision":1,"list":[{"id":"a"}]})"), "injected failure (os error 5)");
    EXPECT_FALSE(base::fs::write_injection_pending_for_testing());
    EXPECT_EQ(peek("custom-fish.catalog-2.v1.json"), earlier);
    EXPECT_EQ(count_containing("recovery-original") + count_containing("catalog-2.v1.json.bak"), 0u)
        << ::testing::PrintToString(names());
  }
  ASSERT_EQ(C(at(save_catalog({"a"}), "catalogRevision")), "2");
  ASSERT_EQ(count_containing("recovery-original"), 1u);
  for (const std::string& n : names()) {
    if (n.find("recovery-original") != std::string::npos) {
      EXPECT_EQ(peek(n), earlier);
    }
  }
}

// What the answers tell of a recovery follows the files as they are now, also when another program
// removes them between two requests.
TEST_F(FishRequests, RecoveryFilesRemovedBehindTheProgramShowInTheNextAnswer) {
  put_folder_with_a_design_set_aside();
  json::Value a = ask("{}");
  EXPECT_EQ(C(at(a, "recoveryChoices")), R"([{"definition":{"id":"c","name":"Koi"},"index":0}])");
  EXPECT_EQ(at(a, "recoveryNotice"), json::Value(true));
  EXPECT_EQ(C(ask("{}")), C(a));

  std::filesystem::remove(file("custom-fish.recovery.v1.json"));
  a = ask("{}");
  EXPECT_EQ(at(a, "recoveryNotice"), json::Value(false));
  EXPECT_EQ(at(a, "recoveryMode"), json::Value("restored"));
  std::filesystem::remove(file("custom-fish.conflicts.v1.json"));
  EXPECT_EQ(C(at(ask("{}"), "recoveryChoices")), "[]");
}

}  // namespace

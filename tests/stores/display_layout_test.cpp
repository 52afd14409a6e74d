/*
 * Tests the display-layout store: reading the stored document, light validation of proposals, the
 * pond-settings key rules, small helpers, the environment switch, and the full edit path. The edit
 * path covers revision checks, base and owner rules, turtle-value normalisation, file writes and
 * locking. Each test gets its own temporary folder built from the process id and a shared counter,
 * so tests never share files. update_display_layout takes the folder, a proposal, the revision the
 * caller last saw and the caller's display. It answers either the stored document or an error
 * code, and on an error the file stays as it was.
 */
#include "stores/display_layout.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "platform/env.h"

namespace {

// Parses test JSON. Bad text records a non-fatal failure and returns a default value, so the rest
// of the test still runs and reports.
json::Value J(std::string_view text) {
  std::optional<json::Value> v = json::parse(text);
  if (!v) ADD_FAILURE() << "not JSON: " << text;
  return v ? *v : json::Value();
}

// Compact text lets whole values be compared as strings.
std::string C(const json::Value& v) { return json::write_compact(v); }

// A proposal with owner and base "A" and the given extra members (JSON object text without braces).
std::string proposal(std::string_view enabled = R"(["A"])", std::string_view layout = "independent",
                     std::string_view extra = "") {
  // enabled is inserted as raw JSON text, so tests can pass a non-array or elements of the wrong
  // type.
  std::string s = R"({"schema":2,"layout":")" + std::string(layout) + R"(","ownerDisplayId":"A","enabledDisplayIds":)" +
                  std::string(enabled);
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}

class DisplayLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The static counter gives each test in the process a new folder. The parent folder is removed
    // before use, so files left by an earlier run with the same process id cannot leak in.
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("yib-layout-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)) / ".quillmere";
    std::filesystem::remove_all(dir_.parent_path());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // Clearing the injected failure and resetting the lock here means a test that stops early
    // cannot carry either into the next test.
    base::fs::fail_next_write_for_testing(std::nullopt);
    stores::reset_display_layout_lock_for_testing();
    std::filesystem::remove_all(dir_.parent_path());
  }

  std::filesystem::path path() const { return dir_ / "display-layout.v2.json"; }
  // A fatal assertion inside a helper returns only from the helper, not from the calling test.
  void put(std::string_view bytes) const { ASSERT_TRUE(base::fs::write_file(path(), bytes).has_value()); }
  std::string peek() const {
    auto bytes = base::fs::read_file(path());
    return bytes ? *bytes : std::string("<missing>");
  }
  // Calls as display "A", which is the owner that proposal() writes.
  base::Result<json::Value> edit(std::string_view doc, std::uint64_t base_revision, std::string_view owner = "A") {
    return stores::update_display_layout(dir_, J(doc), base_revision, owner);
  }

  std::filesystem::path dir_;
};

TEST_F(DisplayLayoutTest, ReadAnswersAbsentDocumentOrItsCode) {
  auto none = stores::read_display_layout(dir_);
  ASSERT_TRUE(none.has_value());
  // With no file the read succeeds and holds an empty optional, which keeps an absent document
  // apart from a read error.
  EXPECT_FALSE(none->has_value());

  // A leading byte-order mark is not skipped, so that document counts as corrupt. schema must be
  // the integer 2 inside an object. revision, when present, must be a non-negative integer, so -1,
  // 3.0 and null are refused. The pad case is just over 1 MiB.
  const struct {
    std::string bytes;
    std::string error;
  } cases[] = {
      {"{\"schema\":2,", "LAYOUT_CORRUPT"},
      {"\xEF\xBB\xBF{\"schema\":2}", "LAYOUT_CORRUPT"},
      {"[2]", "LAYOUT_SCHEMA_UNSUPPORTED"},
      {R"({"layout":"single"})", "LAYOUT_SCHEMA_UNSUPPORTED"},
      {R"({"schema":2.0})", "LAYOUT_SCHEMA_UNSUPPORTED"},
      {R"({"schema":"2"})", "LAYOUT_SCHEMA_UNSUPPORTED"},
      {R"({"schema":2,"revision":-1})", "LAYOUT_REVISION_INVALID"},
      {R"({"schema":2,"revision":3.0})", "LAYOUT_REVISION_INVALID"},
      {R"({"schema":2,"revision":null})", "LAYOUT_REVISION_INVALID"},
      {"{\"schema\":2,\"pad\":\"" + std::string(1048576, ' ') + "\"}", "LAYOUT_TOO_LARGE"},
  };
  // Every case overwrites the same file path.
  for (const auto& c : cases) {
    put(c.bytes);
    auto r = stores::read_display_layout(dir_);
    ASSERT_FALSE(r.has_value()) << c.bytes.substr(0, 40);
    EXPECT_EQ(r.error(), c.error) << c.bytes.substr(0, 40);
  }

  // Exactly 1 MiB is still read; nothing but schema and revision is looked at.
  std::string exact = R"({"schema":2,"layout":5,"pad":")";
  // The header is 30 bytes and the 2 leaves room for the closing quote and brace, so there are
  // 1048576 − 30 − 2 = 1048544 pad spaces. layout 5 would fail an edit, yet the read accepts it.
  exact += std::string(1048576 - exact.size() - 2, ' ') + "\"}";
  ASSERT_EQ(exact.size(), 1048576u);
  put(exact);
  auto big = stores::read_display_layout(dir_);
  ASSERT_TRUE(big.has_value()) << big.error();
  EXPECT_TRUE(big->has_value());

  std::filesystem::remove(path());
  // A folder at the file's path makes the read fail with the system's error text rather than
  // answering an absent document.
  std::filesystem::create_directory(path());
  auto folder = stores::read_display_layout(dir_);
  ASSERT_FALSE(folder.has_value());
  EXPECT_NE(folder.error().find("(os error "), std::string::npos) << folder.error();
}

TEST_F(DisplayLayoutTest, LightValidationCodesAndAnswers) {
  // Builds 65 distinct ids, "d0" to "d64", which the selection check refuses.
  const std::string ids65 = [] {
    std::string s = "[";
    for (int i = 0; i < 65; ++i) s += (i ? ",\"d" : "\"d") + std::to_string(i) + "\"";
    return s + "]";
  }();
  // A missing enabledDisplayIds is a selection error, not a layout error. An id is refused when it
  // is empty, is not text, or is 1025 characters long, and a repeated id gets its own code.
  const struct {
    std::string doc;
    std::string error;
  } refused[] = {
      {"[]", "LAYOUT_SCHEMA_UNSUPPORTED"},
      {R"({"schema":3,"layout":"single","enabledDisplayIds":[]})", "LAYOUT_SCHEMA_UNSUPPORTED"},
      {R"({"schema":2,"layout":"grid","enabledDisplayIds":[]})", "LAYOUT_INVALID"},
      {R"({"schema":2,"enabledDisplayIds":[]})", "LAYOUT_INVALID"},
      {R"({"schema":2,"layout":"independent"})", "DISPLAY_SELECTION_INVALID"},
      {R"({"schema":2,"layout":"independent","enabledDisplayIds":)" + ids65 + "}", "DISPLAY_SELECTION_INVALID"},
      {R"({"schema":2,"layout":"independent","enabledDisplayIds":["A",""]})", "DISPLAY_ID_INVALID"},
      {R"({"schema":2,"layout":"independent","enabledDisplayIds":[7]})", "DISPLAY_ID_INVALID"},
      {R"({"schema":2,"layout":"independent","enabledDisplayIds":[")" + std::string(1025, 'x') + "\"]}",
       "DISPLAY_ID_INVALID"},
      {R"({"schema":2,"layout":"independent","enabledDisplayIds":["A","B","A"]})", "DISPLAY_ID_DUPLICATE"},
  };
  for (const auto& c : refused) {
    auto r = stores::validate_display_layout(J(c.doc));
    ASSERT_FALSE(r.has_value()) << c.doc.substr(0, 80);
    EXPECT_EQ(r.error(), c.error) << c.doc.substr(0, 80);
  }

  // The edit's stricter id rules are not applied here; "single" and "span" answer no ids.
  auto independent =
      stores::validate_display_layout(J(R"({"schema":2,"layout":"independent","enabledDisplayIds":["B","__proto__"]})"));
  ASSERT_TRUE(independent.has_value());
  // Ids come back in the order given, and an empty list passes for the independent layout.
  EXPECT_EQ(*independent, (std::vector<std::string>{"B", "__proto__"}));
  auto empty = stores::validate_display_layout(J(R"({"schema":2,"layout":"independent","enabledDisplayIds":[]})"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto span = stores::validate_display_layout(J(R"({"schema":2,"layout":"span","enabledDisplayIds":["A","B"]})"));
  ASSERT_TRUE(span.has_value());
  EXPECT_TRUE(span->empty());
}

TEST_F(DisplayLayoutTest, PondSettingsKeyTable) {
  // Keys the table does not name, such as zeta, pass. Each named key has its own rule on form.
  // Here fishCount 66 passes while 5 and 66.0 are refused, turtleCount takes 15.0 but not 7.5, and
  // season -0 is refused while nightDim -0 passes.
  const struct {
    const char* settings;
    const char* error;  // nullptr: passes
  } cases[] = {
      {"[]", "SETTINGS_INVALID"},
      {"null", "SETTINGS_INVALID"},
      {"{}", nullptr},
      {R"({"fishCount":5})", "SETTINGS_SCOPE_OR_VALUE_INVALID:fishCount"},
      {R"({"fishCount":66.0})", "SETTINGS_SCOPE_OR_VALUE_INVALID:fishCount"},
      {R"({"fishCount":66,"season":4,"weather":1,"seasonFx":3})", nullptr},
      {R"({"season":-0})", "SETTINGS_SCOPE_OR_VALUE_INVALID:season"},
      {R"({"weather":2})", "SETTINGS_SCOPE_OR_VALUE_INVALID:weather"},
      {R"({"clockShow":true})", "SETTINGS_SCOPE_OR_VALUE_INVALID:clockShow"},
      {R"({"turtleCount":15.0,"turtleSpecies":5})", nullptr},
      {R"({"turtleCount":7.5})", "SETTINGS_SCOPE_OR_VALUE_INVALID:turtleCount"},
      {R"({"turtleSpecies":6})", "SETTINGS_SCOPE_OR_VALUE_INVALID:turtleSpecies"},
      {R"({"fishSize":0.5,"fishSpeed":3,"weatherIntensity":100,"turtleBaskingX":0})", nullptr},
      {R"({"fishSpeed":3.01})", "SETTINGS_SCOPE_OR_VALUE_INVALID:fishSpeed"},
      {R"({"turtleBaskingY":"50"})", "SETTINGS_SCOPE_OR_VALUE_INVALID:turtleBaskingY"},
      {R"({"shyFish":false,"enableCaustics":true})", nullptr},
      {R"({"dayCycle":1})", "SETTINGS_SCOPE_OR_VALUE_INVALID:dayCycle"},
      {R"({"nightDim":-0,"fpsCap":10000,"sunEveningMorningWarmth":2.5})", nullptr},
      {R"({"sunlightPeriod":10000.5})", "SETTINGS_SCOPE_OR_VALUE_INVALID:sunlightPeriod"},
      {R"({"sunNoonglow":1})", "SETTINGS_SCOPE_OR_VALUE_INVALID:sunNoonglow"},
      {R"({"saturation":-1})", "SETTINGS_SCOPE_OR_VALUE_INVALID:saturation"},
      // The first failing member in key order is named.
      {R"({"zeta":1,"fishCount":5})", "SETTINGS_SCOPE_OR_VALUE_INVALID:fishCount"},
  };
  for (const auto& c : cases) {
    auto r = stores::validate_pond_settings(J(c.settings));
    // A null error means the settings must pass; on an unexpected refusal the message shows the
    // error text.
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.settings;
      EXPECT_EQ(r.error(), c.error) << c.settings;
    } else {
      EXPECT_TRUE(r.has_value()) << c.settings << ": " << r.error();
    }
  }
}

TEST_F(DisplayLayoutTest, SmallRules) {
  // A key must be 1 to 1024 characters long, and the three object-property names are refused
  // outright.
  EXPECT_TRUE(stores::is_safe_layout_key("x"));
  EXPECT_TRUE(stores::is_safe_layout_key(std::string(1024, 'x')));
  for (std::string bad : {std::string(), std::string(1025, 'x'), std::string("__proto__"), std::string("prototype"),
                          std::string("constructor")})
    EXPECT_FALSE(stores::is_safe_layout_key(bad)) << bad.substr(0, 20);

  // baseDisplayId is used when it is text. The owner is the fallback only when the base is absent:
  // a base that is present but not text gives no id at all. A non-object also gives none.
  EXPECT_EQ(stores::layout_base_display_id(J(R"({"baseDisplayId":"B","ownerDisplayId":"O"})")), "B");
  EXPECT_EQ(stores::layout_base_display_id(J(R"({"ownerDisplayId":"O"})")), "O");
  EXPECT_EQ(stores::layout_base_display_id(J(R"({"baseDisplayId":1,"ownerDisplayId":"O"})")), std::nullopt);
  EXPECT_EQ(stores::layout_base_display_id(J(R"({})")), std::nullopt);
  EXPECT_EQ(stores::layout_base_display_id(J(R"(["B"])")), std::nullopt);

  // Only string elements match, so the number 1 does not match "1", and a null array pointer gives
  // false.
  const json::Value ids = J(R"([1,"A",null])");
  EXPECT_TRUE(stores::json_array_contains_str(&ids, "A"));
  EXPECT_FALSE(stores::json_array_contains_str(&ids, "1"));
  EXPECT_FALSE(stores::json_array_contains_str(nullptr, "A"));

  // Only the exact lowercase labels pass: there is no trimming and no case folding.
  EXPECT_TRUE(stores::require_layout_panel("editor").has_value());
  EXPECT_TRUE(stores::require_layout_panel("settings").has_value());
  for (std::string_view label : {"main", "Editor", "settings ", ""}) {
    auto r = stores::require_layout_panel(label);
    ASSERT_FALSE(r.has_value()) << label;
    EXPECT_EQ(r.error(), "LAYOUT_PANEL_REQUIRED");
  }
}

TEST_F(DisplayLayoutTest, MultidisplaySwitchIsOffOnlyForExactZero) {
  // The variable is saved first and restored at the end, so other tests see the process
  // environment unchanged. The checks are non-fatal EXPECTs, so the restore always runs.
  const std::optional<std::string> saved = platform::env::get_value("YIB_MULTIDISPLAY_EXPERIMENTAL");
  platform::env::remove("YIB_MULTIDISPLAY_EXPERIMENTAL");
  EXPECT_TRUE(stores::multidisplay_enabled());
  for (const auto& [value, on] : std::initializer_list<std::pair<const char*, bool>>{
           {"0", false}, {"false", true}, {"00", true}, {" 0", true}, {"0\n", true}, {"", true}, {"1", true}}) {
    platform::env::set("YIB_MULTIDISPLAY_EXPERIMENTAL", value);
    EXPECT_EQ(stores::multidisplay_enabled(), on) << '"' << value << '"';
  }
  if (saved)
    platform::env::set("YIB_MULTIDISPLAY_EXPERIMENTAL", *saved);
  else
    platform::env::remove("YIB_MULTIDISPLAY_EXPERIMENTAL");
}

TEST_F(DisplayLayoutTest, FirstCommitCreatesPrettySortedDocumentAndRevisionsCount) {
  // Against an absent document the current revision is 0, so passing 1 conflicts and reports 0. A
  // refused edit writes nothing.
  auto conflict = edit(proposal(), 1);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error(), "REVISION_CONFLICT:0");
  EXPECT_EQ(peek(), "<missing>");

  auto first = edit(proposal(R"(["A"])", "single", R"("zExtra":{"b":1,"a":[]})"), 0);
  ASSERT_TRUE(first.has_value()) << first.error();
  // The stored text is pretty JSON with two-space indents and keys sorted at every depth. It gains
  // revision 1, and it gains baseDisplayId, taken from the owner.
  const std::string expected =
      "{\n"
      "  \"baseDisplayId\": \"A\",\n"
      "  \"enabledDisplayIds\": [\n"
      "    \"A\"\n"
      "  ],\n"
      "  \"layout\": \"single\",\n"
      "  \"ownerDisplayId\": \"A\",\n"
      "  \"revision\": 1,\n"
      "  \"schema\": 2,\n"
      "  \"zExtra\": {\n"
      "    \"a\": [],\n"
      "    \"b\": 1\n"
      "  }\n"
      "}";
  EXPECT_EQ(peek(), expected);
  // The answer is the stored document itself: printing it pretty gives the same bytes.
  EXPECT_EQ(json::write_pretty(*first), expected);

  auto stale = edit(proposal(), 0);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), "REVISION_CONFLICT:1");

  auto second = edit(proposal(R"(["B","A"])"), 1);
  ASSERT_TRUE(second.has_value()) << second.error();
  auto read = stores::read_display_layout(dir_);
  ASSERT_TRUE(read.has_value() && read->has_value());
  // A fresh read equals the second edit's answer, now at revision 2.
  EXPECT_EQ(C(**read), C(*second));
  EXPECT_EQ(C(*(*read)->find("revision")), "2");
  // The document is the proposal, not a merge with the stored one.
  EXPECT_EQ((*read)->find("zExtra"), nullptr);
}

TEST_F(DisplayLayoutTest, BaseDisplayIsFixedByTheFirstWrite) {
  ASSERT_TRUE(edit(proposal(R"(["A","B"])"), 0).has_value());

  // Once written, base A can be changed neither by naming B nor by a null base.
  auto moved = edit(proposal(R"(["A","B"])", "independent", R"("baseDisplayId":"B")"), 1);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), "BASE_DISPLAY_IMMUTABLE");
  auto not_text = edit(proposal(R"(["A","B"])", "independent", R"("baseDisplayId":null)"), 1);
  ASSERT_FALSE(not_text.has_value());
  EXPECT_EQ(not_text.error(), "BASE_DISPLAY_IMMUTABLE");

  // A display transfer moves the owner; the base stays and must stay enabled.
  auto transfer = stores::update_display_layout(
      dir_, J(R"({"schema":2,"layout":"independent","ownerDisplayId":"B","enabledDisplayIds":["A","B"]})"), 1, "B");
  ASSERT_TRUE(transfer.has_value()) << transfer.error();
  EXPECT_EQ(C(*transfer->find("baseDisplayId")), "\"A\"");
  EXPECT_EQ(C(*transfer->find("ownerDisplayId")), "\"B\"");

  auto drops_base = stores::update_display_layout(
      dir_, J(R"({"schema":2,"layout":"independent","ownerDisplayId":"B","enabledDisplayIds":["B"]})"), 2, "B");
  ASSERT_FALSE(drops_base.has_value());
  EXPECT_EQ(drops_base.error(), "BASE_MUST_REMAIN_ENABLED");

  // An older document without baseDisplayId takes its owner as the base.
  put(R"({"schema":2,"revision":7,"layout":"independent","ownerDisplayId":"B","enabledDisplayIds":["A","B"]})");
  auto other = stores::update_display_layout(
      dir_, J(R"({"schema":2,"layout":"independent","ownerDisplayId":"B","enabledDisplayIds":["A","B"],"baseDisplayId":"A"})"),
      7, "B");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), "BASE_DISPLAY_IMMUTABLE");
  auto filled = stores::update_display_layout(
      dir_, J(R"({"schema":2,"layout":"independent","ownerDisplayId":"B","enabledDisplayIds":["A","B"]})"), 7, "B");
  ASSERT_TRUE(filled.has_value()) << filled.error();
  EXPECT_EQ(C(*filled->find("baseDisplayId")), "\"B\"");

  // A stored base that is no safe id blocks every edit.
  put(R"({"schema":2,"revision":1,"layout":"single","baseDisplayId":"__proto__","ownerDisplayId":"A","enabledDisplayIds":["A"]})");
  auto unsafe = edit(proposal(), 1);
  ASSERT_FALSE(unsafe.has_value());
  EXPECT_EQ(unsafe.error(), "BASE_DISPLAY_IMMUTABLE");
}

TEST_F(DisplayLayoutTest, EditRefusalsWriteNothing) {
  const std::string ids65 = [] {
    // Starts with the owner "A", so the only rule broken is the count of 65 ids.
    std::string s = "[\"A\"";
    for (int i = 0; i < 64; ++i) s += ",\"d" + std::to_string(i) + "\"";
    return s + "]";
  }();
  const struct {
    std::string doc;
    std::string error;
  } cases[] = {
      {"[]", "LAYOUT_SCHEMA_UNSUPPORTED"},
      {"null", "LAYOUT_SCHEMA_UNSUPPORTED"},
      {R"({"schema":1,"layout":"single","ownerDisplayId":"A","enabledDisplayIds":["A"]})",
       "LAYOUT_SCHEMA_UNSUPPORTED"},
      {proposal(R"(["A","B"])", "span"), "SPAN_NOT_READY"},
      {R"({"schema":2,"ownerDisplayId":"A","enabledDisplayIds":["A"]})", "SPAN_NOT_READY"},
      {R"({"schema":2,"layout":"independent","ownerDisplayId":"B","enabledDisplayIds":["A","B"]})",
       "OWNER_TRANSFER_NOT_READY"},
      {R"({"schema":2,"layout":"independent","enabledDisplayIds":["A"]})", "OWNER_TRANSFER_NOT_READY"},
      {proposal("[]"), "DISPLAY_SELECTION_INVALID"},
      {proposal(R"("A")"), "DISPLAY_SELECTION_INVALID"},
      {proposal(ids65), "DISPLAY_SELECTION_INVALID"},
      {proposal(R"(["A","__proto__"])"), "DISPLAY_ID_INVALID"},
      {proposal(R"(["A",""])"), "DISPLAY_ID_INVALID"},
      {proposal(R"(["A",1])"), "DISPLAY_ID_INVALID"},
      {proposal(R"(["A","B","B"])"), "DISPLAY_ID_DUPLICATE"},
      {proposal(R"(["B"])"), "OWNER_MUST_REMAIN_ENABLED"},
      {proposal(R"(["A","B"])", "single"), "SINGLE_SELECTION_INVALID"},
      {proposal(R"(["A"])", "independent", R"("globalPondDefaults":[])"), "SETTINGS_INVALID"},
      {proposal(R"(["A"])", "independent", R"("globalPondDefaults":{"clockShow":true})"),
       "SETTINGS_SCOPE_OR_VALUE_INVALID:clockShow"},
      {proposal(R"(["A"])", "independent", R"("perDisplay":{"A":{"pondOverrides":{"fishCount":5}}})"),
       "SETTINGS_SCOPE_OR_VALUE_INVALID:fishCount"},
      {proposal(R"(["A"])", "independent", R"("perDisplay":[])"), "PER_DISPLAY_INVALID"},
      {proposal(R"(["A"])", "independent", R"("perDisplay":{"A":true})"), "PER_DISPLAY_INVALID"},
      {proposal(R"(["A"])", "independent", R"("perDisplay":{"prototype":{}})"), "PER_DISPLAY_INVALID"},
      {proposal(R"(["A"])", "independent", R"("perDisplay":{"A":{"clock":{"enabled":"yes"}}})"), "CLOCK_INVALID"},
      {proposal(R"(["A"])", "independent", R"("perDisplay":{"A":{"clock":true}})"), "CLOCK_INVALID"},
      // Entries are checked in ascending key order: "A" fails before "B" would.
      {proposal(R"(["A"])", "independent",
                R"("perDisplay":{"B":{"pondOverrides":{"season":9}},"A":{"clock":{"enabled":0}}})"),
       "CLOCK_INVALID"},
      {proposal(R"(["A"])", "independent", R"("pad":")" + std::string(1048576, 'x') + "\""), "LAYOUT_TOO_LARGE"},
  };
  // Every case is sent at revision 0 with no file present, and each must leave the file absent.
  // The edit checks differ from the light validation: a missing layout is answered SPAN_NOT_READY
  // rather than LAYOUT_INVALID, and a missing owner is answered OWNER_TRANSFER_NOT_READY.
  for (const auto& c : cases) {
    auto r = edit(c.doc, 0);
    ASSERT_FALSE(r.has_value()) << c.doc.substr(0, 120);
    EXPECT_EQ(r.error(), c.error) << c.doc.substr(0, 120);
    EXPECT_EQ(peek(), "<missing>") << c.doc.substr(0, 120);
  }

  // The owner named by the caller must itself be a safe id.
  auto unsafe_owner = stores::update_display_layout(
      dir_, J(R"({"schema":2,"layout":"single","ownerDisplayId":"prototype","enabledDisplayIds":["prototype"]})"), 0,
      "prototype");
  ASSERT_FALSE(unsafe_owner.has_value());
  EXPECT_EQ(unsafe_owner.error(), "BASE_DISPLAY_IMMUTABLE");

  // An empty clock and an absent enabled flag pass; looking into perDisplay adds no member.
  auto ok = edit(proposal(R"(["A"])", "independent", R"("perDisplay":{"A":{"clock":{},"note":1}})"), 0);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(C(*ok->find("perDisplay")), R"({"A":{"clock":{},"note":1}})");
  // The bare proposal at revision 1 has no perDisplay, and the answer drops it, since the stored
  // document is replaced.
  auto bare = edit(proposal(), 1);
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_EQ(bare->find("perDisplay"), nullptr);
}

TEST_F(DisplayLayoutTest, TurtleValuesAreNormalisedAgainstTheStoredDocument) {
  // The stored defaults hold turtleCount 20, and display B holds turtleSpecies 9.5. Both would be
  // refused as new values.
  put(R"({"schema":2,"revision":3,"layout":"independent","baseDisplayId":"A","ownerDisplayId":"A",
          "enabledDisplayIds":["A","B"],
          "globalPondDefaults":{"turtleCount":20,"turtleSpecies":4},
          "perDisplay":{"B":{"pondOverrides":{"turtleSpecies":9.5}}}})");

  // Unchanged invalid values pass and stay as stored; a valid 4.0 where 4 is stored stays 4 (identical JSON is
  // left alone only when it is the same form).
  auto kept = edit(proposal(R"(["A","B"])", "independent",
                            R"("globalPondDefaults":{"turtleCount":20,"turtleSpecies":4.0},
                               "perDisplay":{"B":{"pondOverrides":{"turtleSpecies":9.5,"turtleCount":3.0}}})"),
                   3);
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(C(*kept->find("globalPondDefaults")), R"({"turtleCount":20,"turtleSpecies":4})");
  // turtleCount 3.0 is a new, valid value under B, so it is stored as 3. Members come back in
  // sorted key order.
  EXPECT_EQ(C(*kept->find("perDisplay")), R"({"B":{"pondOverrides":{"turtleCount":3,"turtleSpecies":9.5}}})");
  // The file on disk keeps the unchanged invalid 20.
  EXPECT_NE(peek().find("\"turtleCount\": 20"), std::string::npos);

  // Changing a value to an invalid one is refused, in the defaults and per display.
  auto raised = edit(proposal(R"(["A","B"])", "independent", R"("globalPondDefaults":{"turtleCount":16})"), 4);
  ASSERT_FALSE(raised.has_value());
  EXPECT_EQ(raised.error(), "SETTINGS_SCOPE_OR_VALUE_INVALID:turtleCount");
  auto changed = edit(proposal(R"(["A","B"])", "independent",
                               R"("globalPondDefaults":{"turtleCount":20},
                                  "perDisplay":{"B":{"pondOverrides":{"turtleSpecies":9}}})"),
                      4);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error(), "SETTINGS_SCOPE_OR_VALUE_INVALID:turtleSpecies");
  // The same invalid value under another display is no unchanged value.
  auto moved = edit(proposal(R"(["A","B"])", "independent",
                             R"("perDisplay":{"A":{"pondOverrides":{"turtleSpecies":9.5}}})"),
                    4);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), "SETTINGS_SCOPE_OR_VALUE_INVALID:turtleSpecies");
}

TEST_F(DisplayLayoutTest, RevisionOverflowAtTheLimit) {
  // 9007199254740991 is 2^53 − 1, the largest integer a double holds exactly. The edit that
  // reaches it succeeds, and the next one is refused with the file left unchanged.
  put(R"({"schema":2,"revision":9007199254740990,"layout":"single","baseDisplayId":"A","ownerDisplayId":"A","enabledDisplayIds":["A"]})");
  auto last = edit(proposal(), 9007199254740990);
  ASSERT_TRUE(last.has_value()) << last.error();
  EXPECT_EQ(C(*last->find("revision")), "9007199254740991");

  const std::string before = peek();
  auto over = edit(proposal(), 9007199254740991);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "REVISION_OVERFLOW");
  EXPECT_EQ(peek(), before);
}

TEST_F(DisplayLayoutTest, WriteFailuresAnswerTheSystemTextAndKeepTheOldFile) {
  ASSERT_TRUE(edit(proposal(), 0).has_value());
  const std::string before = peek();
  // One step of the write fails per pass: creating the temp file, flushing it, or renaming it over
  // the old file. Each failed edit leaves the revision at 1, so every pass can send 1 again.
  for (base::fs::WriteStep step : {base::fs::WriteStep::CreateTemp, base::fs::WriteStep::FlushTemp,
                                   base::fs::WriteStep::Rename}) {
    base::fs::fail_next_write_for_testing(step);
    auto r = edit(proposal(), 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "injected failure (os error 5)");
    EXPECT_EQ(peek(), before);
  }
  std::vector<std::string> left;
  // Only the layout file remains, so no failed step left a temp file behind.
  for (const auto& e : std::filesystem::directory_iterator(dir_)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"display-layout.v2.json"});

  // The folder is created with its parents; one that cannot be created answers the system's text.
  auto nested = stores::update_display_layout(dir_ / "a" / "b", J(proposal()), 0, "A");
  ASSERT_TRUE(nested.has_value()) << nested.error();
  // The target folder would sit under the layout file, so it cannot be created.
  auto blocked = stores::update_display_layout(dir_ / "display-layout.v2.json" / "sub", J(proposal()), 0, "A");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(blocked.error().find("(os error "), std::string::npos) << blocked.error();
}

TEST_F(DisplayLayoutTest, PoisonedLockAnswersBusyAndDropsTheProposal) {
  // The throw unwinds through the held lock guard, and the store then counts the lock as poisoned.
  try {
    auto held = stores::lock_display_layout();
    ASSERT_TRUE(held.has_value());
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto busy = edit(proposal(), 0);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), "LAYOUT_BUSY");
  EXPECT_EQ(peek(), "<missing>");
  // The busy answer released the lock again.
  auto again = stores::lock_display_layout();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "LAYOUT_BUSY");
}

TEST_F(DisplayLayoutTest, ConcurrentEditsFromOneRevisionSerialise) {
  // Eight threads all propose from revision 0. Exactly one may write, and every other must see the
  // winner's revision 1 in its conflict, which needs the check and the write to happen under one
  // lock. Each thread writes only its own slot in errors, and written is atomic because any thread
  // may increment it.
  std::atomic<int> written{0};
  std::vector<std::string> errors(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = stores::update_display_layout(dir_, J(proposal()), 0, "A");
      if (r)
        ++written;
      else
        errors[i] = r.error();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(written.load(), 1);
  for (const std::string& e : errors) {
    // An empty slot belongs to the thread whose edit succeeded.
    if (!e.empty()) {
      EXPECT_EQ(e, "REVISION_CONFLICT:1");
    }
  }
}

}  // namespace

/*
 * Exercises the custom-turtle store through the shared turtle fixture: design validation, reads of
 * empty, legacy and damaged documents, saves with revision checks, and placing or parking designs
 * in display slots. Each changing request carries a baseRevision that must equal the stored
 * revision, and each accepted change raises it by one. The steps inside a test therefore pass 0,
 * 1, 2 and so on, and must stay in their order. The files on disk are read and written directly
 * with peek and put, which checks what reached disk, including the .bak copy of the earlier
 * document.
 */
#include "stores/custom_turtles.h"

#include "turtle_fixture.h"

namespace {

using turtle_test::C;
using turtle_test::design;
using turtle_test::design_id;
using turtle_test::J;
using turtle_test::paint;
using turtle_test::TurtleTest;

using CustomTurtlesTest = TurtleTest;

// Builds a save request as JSON text. id_member is raw member text, such as "id":"…", placed after
// the design; when it is empty the request has no id, and the store makes one.
std::string save(std::uint64_t base, const std::string& d, std::string_view id_member = "") {
  std::string s = R"({"op":"save","baseRevision":)" + std::to_string(base) + R"(,"design":)" + d;
  if (!id_member.empty()) s += "," + std::string(id_member);
  return s + "}";
}

TEST_F(CustomTurtlesTest, DesignRulesInTheirOrder) {
  // The first case, the Chinese name and "Thirteen char" together show how the name limit is
  // counted: in characters, not bytes. Twelve three-byte characters pass at 36 bytes, while 13
  // ASCII characters fail.
  const struct {
    std::string design;
    std::string answer;
  } cases[] = {
      {design("Shelly"), "ok"},
      {design("龟龟龟龟龟龟龟龟龟龟龟龟"), "ok"},  // 12 characters, 36 bytes
      {design(" Shelly"), "CUSTOM_TURTLE_NAME_INVALID"},
      {design("Thirteen char"), "CUSTOM_TURTLE_NAME_INVALID"},
      {design("Tab\there"), "CUSTOM_TURTLE_NAME_INVALID"},
      {design("C1\u0085"), "CUSTOM_TURTLE_NAME_INVALID"},  // trailing NEL is white space too
      {design(""), "CUSTOM_TURTLE_NAME_INVALID"},
      {design("Shelly", "v6_unknown"), "CUSTOM_TURTLE_SKIN_INVALID"},
      {design("Shelly", "v1_reeves", "data:image/jpeg;base64,AAAA"), "CUSTOM_TURTLE_PAINT_INVALID"},
      {design("Shelly", "v1_reeves", "data:image/png;base64,/9j/4AAQSkZJRg=="), "CUSTOM_TURTLE_PAINT_INVALID"},
      {design("Shelly", "v1_reeves", "data:image/png;base64," + std::string(750001, 'A')), "CUSTOM_TURTLE_TOO_LARGE"},
      {design("Shelly", "v1_reeves", paint(360, 281)), "CUSTOM_TURTLE_PAINT_SIZE_INVALID"},
      // A truncated image: the header is fine, the image data is not.
      {design("Shelly", "v1_reeves", paint().substr(0, paint().size() - 40)), "CUSTOM_TURTLE_PAINT_INVALID"},
  };
  // Each case changes one field of an otherwise valid design, so the answer names the rule that
  // field breaks.
  for (const auto& c : cases) {
    auto r = stores::validate_turtle_design(J(c.design));
    // A success and an error code are compared in one column by turning success into "ok". The
    // message prints only the first 80 bytes, because some designs carry very long paint strings.
    EXPECT_EQ(r ? "ok" : r.error(), c.answer) << c.design.substr(0, 80);
  }
  // Unpadded base64 is completed with "=".
  std::string unpadded = paint();
  while (unpadded.back() == '=') unpadded.pop_back();
  // The loop strips every trailing '=', however many paint() produced, and the design must still
  // validate.
  EXPECT_TRUE(stores::validate_turtle_design(J(design("Shelly", "v3_mossy", unpadded))));
}

TEST_F(CustomTurtlesTest, EmptyAndLegacyDocuments) {
  // With nothing on disk, a request with no op is answered as a read: revision 0, no designs and
  // one listed display.
  auto empty = request("{}");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(C(*empty->find("designs")), "[]");
  EXPECT_EQ(C(*empty->find("revision")), "0");
  EXPECT_EQ(empty->find("displays")->as_array()->size(), 1u);
  // A read never creates the version-2 file.
  EXPECT_EQ(peek("custom-turtles.v2.json"), "<missing>");

  const std::string legacy_design = R"({"id":")" + design_id('a') + R"(","name":"Old","baseSkinId":"v1_reeves","paint":")" +
                                    paint() + R"(","extra":1})";
  // A deployed version-1 design is imported on read. Its revision carries over, legacyImported is
  // set, the design comes back unchanged with its extra member, and no placements are made.
  put("custom-turtle.v1.json", R"({"schema":1,"revision":7,"deployed":true,"design":)" + legacy_design + "}");
  auto imported = request(R"({"op":"get"})");
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(C(*imported->find("revision")), "7");
  EXPECT_EQ(*imported->find("legacyImported"), json::Value(true));
  EXPECT_EQ(C(*imported->find("designs")), "[" + C(J(legacy_design)) + "]");
  EXPECT_EQ(C(*imported->find("placements")), "[]");

  // The first save after an import must pass the imported revision 7, and it writes revision 8. No
  // .bak appears, because there was no earlier version-2 document. The stored document has no
  // displays member, although the read answer has one.
  auto saved = request(save(7, design("New")));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(C(*J(peek("custom-turtles.v2.json")).find("revision")), "8");
  EXPECT_EQ(peek("custom-turtles.v2.json.bak"), "<missing>");
  EXPECT_EQ(J(peek("custom-turtles.v2.json")).find("displays"), nullptr);

  // With the version-2 file gone, the legacy file is read again. An undeployed null design gives
  // its revision with no import, while a deployed flag with a null design is refused as corrupt.
  std::filesystem::remove(file("custom-turtles.v2.json"));
  put("custom-turtle.v1.json", R"({"schema":1,"revision":2,"deployed":false,"design":null})");
  auto none = request("{}");
  ASSERT_TRUE(none);
  EXPECT_EQ(C(*none->find("revision")), "2");
  EXPECT_EQ(none->find("legacyImported"), nullptr);
  put("custom-turtle.v1.json", R"({"schema":1,"revision":2,"deployed":true,"design":null})");
  EXPECT_EQ(error_of("{}"), "CUSTOM_TURTLE_CORRUPT");

  // A legacy file that exists but cannot be read is an I/O error, not an empty document.
  std::filesystem::remove(file("custom-turtle.v1.json"));
  std::filesystem::create_directories(file("custom-turtle.v1.json"));
  // Only the code prefix is pinned; the text after the colon is left unchecked.
  EXPECT_TRUE(error_of("{}").starts_with("CUSTOM_TURTLE_IO:")) << error_of("{}");
}

TEST_F(CustomTurtlesTest, SaveMakesOrKeepsIdsAndChecksTheRevision) {
  // A save without an id gets a generated id. The id passes the id check and contains no
  // upper-case hex letters.
  auto made = request(save(0, design()));
  ASSERT_TRUE(made) << made.error();
  const std::string id = *made->find("designs")->as_array()->at(0).find("id")->as_string();
  EXPECT_TRUE(stores::turtle_design_id_valid(json::Value(id)));
  EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos) << id;

  const std::string upper = "turtle-" + std::string(32, 'C');
  // An id given without create must already exist. With create:true the design is added under
  // exactly that id, even in upper case, and it goes after the first design.
  EXPECT_EQ(error_of(save(1, design(), R"("id":")" + upper + "\"")), "CUSTOM_TURTLE_NOT_FOUND");
  auto created = request(save(1, design("Upper"), R"("id":")" + upper + R"(","create":true)"));
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(*created->find("designs")->as_array()->at(1).find("id"), json::Value(upper));
  // Replaced in place; the stored design keeps only its four members.
  auto replaced = request(save(2, R"({"name":"Again","baseSkinId":"v5_gongbi","paint":")" + paint() + R"(","x":1})",
                               R"("id":")" + upper + "\""));
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(C(*replaced->find("designs")->as_array()->at(1).find("name")), R"("Again")");
  EXPECT_EQ(replaced->find("designs")->as_array()->at(1).find("x"), nullptr);
  EXPECT_EQ(peek("custom-turtles.v2.json.bak").find("Again"), std::string::npos) << "the backup is the old document";

  // The revision is checked before the operation: "nope" at revision 4 is answered with a
  // conflict, and only at the current revision 3 is the operation refused. The value 3.0 is not
  // taken as 3. Each conflict code ends with the current revision.
  const struct {
    std::string request;
    std::string error;
  } refused[] = {
      {R"({"op":"save","baseRevision":2})", "CUSTOM_TURTLE_CONFLICT:3"},
      {R"({"op":"nope","baseRevision":4})", "CUSTOM_TURTLE_CONFLICT:3"},
      {R"({"op":"nope","baseRevision":3})", "CUSTOM_TURTLE_OPERATION_INVALID"},
      {R"({"op":"save","baseRevision":3.0})", "CUSTOM_TURTLE_CONFLICT:3"},
      {save(3, design(), R"("id":7)"), "CUSTOM_TURTLE_ID_INVALID"},
      {save(3, design(), R"("id":"turtle-xyz")"), "CUSTOM_TURTLE_ID_INVALID"},
      {R"({"op":"park","baseRevision":3})", "CUSTOM_TURTLE_IDS_REQUIRED"},
  };
  // Captured so the refusals and the read-only calls below can be shown to leave the file byte for
  // byte unchanged.
  const std::string before = peek("custom-turtles.v2.json");
  for (const auto& r : refused) EXPECT_EQ(error_of(r.request), r.error) << r.request;
  // A pond page reads but never writes.
  EXPECT_EQ(error_of(save(3, design()), false), "ROLE_FORBIDDEN");
  EXPECT_TRUE(request("{}", false));
  EXPECT_EQ(peek("custom-turtles.v2.json"), before);
}

TEST_F(CustomTurtlesTest, PlacementsFollowCapacityAndTargets) {
  const auto ids = two_monitors();
  // The turtle count in settings is what gives each display its number of slots. The placements
  // below rely on 3, that is, slots 0 to 2.
  put("settings.v2.json", doc(1, R"({"turtleCount":3})"));
  const std::string a = design_id('a');
  const std::string b = design_id('b');
  const std::string c = design_id('c');
  auto d = [&](const std::string& id) { return R"({"id":")" + id + R"(","name":"T","baseSkinId":"v1_reeves","paint":")" + paint() + "\"}"; };
  // Only the primary display is active without a layout; its capacity is 3.
  put("custom-turtles.v2.json", R"({"schema":2,"revision":0,"designs":[)" + d(a) + "," + d(b) + "," + d(c) +
                                    R"(],"placements":[{"id":")" + a + R"(","displayId":"P","slot":7},{"id":")" + b +
                                    R"(","displayId":"P","slot":1}]})");
  auto got = request("{}");
  ASSERT_TRUE(got) << got.error();
  // Slot 7 is beyond the capacity: it moves to the lowest free slot; slot 1 stays.
  EXPECT_EQ(C(*got->find("placements")),
            R"([{"displayId":"P","id":")" + a + R"(","slot":0},{"displayId":"P","id":")" + b + R"(","slot":1}])");
  // Normalisation changes only the answer: the file still holds slot 7 until a change is saved.
  EXPECT_EQ(C(*J(peek("custom-turtles.v2.json")).find("placements")->as_array()->at(0).find("slot")), "7");

  auto place = [&](std::uint64_t base, const std::string& id, std::string_view display, int slot,
                   std::string_view extra = "") {
    return R"({"op":"place","baseRevision":)" + std::to_string(base) + R"(,"id":")" + id + R"(","displayId":")" +
           std::string(display) + R"(","slot":)" + std::to_string(slot) + std::string(extra) + "}";
  };
  // Each of these refusals is made at revision 0, so the revision stays 0. Slot 3 lies past slot
  // 2. Display R is known but not active. Design d was never saved. A place without displayId
  // names no target.
  EXPECT_EQ(error_of(place(0, c, "P", 3)), "CUSTOM_TURTLE_SLOT_INVALID");
  EXPECT_EQ(error_of(place(0, c, "R", 0)), "DISPLAY_UNAVAILABLE");  // not active
  EXPECT_EQ(error_of(place(0, design_id('d'), "P", 2)), "CUSTOM_TURTLE_NOT_FOUND");
  EXPECT_EQ(error_of(R"({"op":"place","baseRevision":0,"id":")" + c + R"(","slot":2})"), "DISPLAY_REQUIRED");
  // An occupied slot can be taken only by naming its occupant in expectedId. Slot 1 holds b, so
  // leaving expectedId out is refused. Naming a for the free slot 2 is refused too, because a sits
  // in slot 0.
  EXPECT_EQ(error_of(place(0, c, "P", 1)), "CUSTOM_TURTLE_TARGET_CHANGED");
  EXPECT_EQ(error_of(place(0, c, "P", 2, R"(,"expectedId":")" + a + "\"")), "CUSTOM_TURTLE_TARGET_CHANGED");

  // Taking an occupied slot names its occupant, which loses its place; the normalised slots are written too.
  auto took = request(place(0, c, "P", 1, R"(,"expectedId":")" + b + "\""));
  ASSERT_TRUE(took) << took.error();
  // This first write makes revision 1. It removes b's placement and stores a at its normalised
  // slot 0.
  EXPECT_EQ(C(*J(peek("custom-turtles.v2.json")).find("placements")),
            R"([{"displayId":"P","id":")" + a + R"(","slot":0},{"displayId":"P","id":")" + c + R"(","slot":1}])");
  // Placing a placed design elsewhere moves it.
  auto moved = request(place(1, a, "P", 2));
  ASSERT_TRUE(moved) << moved.error();
  // a leaves slot 0 for slot 2 rather than gaining a second placement, and the answer lists
  // placements by slot.
  EXPECT_EQ(C(*moved->find("placements")),
            R"([{"displayId":"P","id":")" + c + R"(","slot":1},{"displayId":"P","id":")" + a + R"(","slot":2}])");
  // Parking drops the placements of the listed ids and keeps all three designs. The number 5 in
  // the list causes no refusal.
  auto parked = request(R"({"op":"park","baseRevision":2,"ids":[")" + a + R"(",5]})");
  ASSERT_TRUE(parked) << parked.error();
  EXPECT_EQ(parked->find("placements")->as_array()->size(), 1u);
  EXPECT_EQ(parked->find("designs")->as_array()->size(), 3u);
}

TEST_F(CustomTurtlesTest, DamagedMainFileFallsBackToItsBackup) {
  ASSERT_TRUE(request(save(0, design("One"))));
  ASSERT_TRUE(request(save(1, design("Two"))));  // the backup now holds revision 1
  // The design has no id, skin or paint, so the file is valid JSON holding a document that does
  // not validate.
  put("custom-turtles.v2.json", R"({"schema":2,"revision":2,"designs":[{"name":"broken"}],"placements":[]})");

  auto got = request("{}");
  ASSERT_TRUE(got) << got.error();
  // The read falls back to the backup: it answers revision 1 instead of the damaged file's 2.
  EXPECT_EQ(C(*got->find("revision")), "1");
  bool kept = false;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    // Any entry with the prefix counts; the suffix after it is not checked.
    kept = kept || entry.path().filename().string().starts_with("custom-turtles.v2.json.damaged-");
  }
  EXPECT_TRUE(kept) << "a copy of the damaged file is kept";

  // The next change replaces the damaged file and keeps the backup whole.
  auto saved = request(save(1, design("Three")));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(C(*J(peek("custom-turtles.v2.json")).find("revision")), "2");
  // The save rests on the fallback's revision 1, and it writes revision 2 over the damaged file.
  // The .bak still holds revision 1, so the damaged document was not rotated into the backup.
  EXPECT_EQ(C(*J(peek("custom-turtles.v2.json.bak")).find("revision")), "1");

  // Without a usable backup the main file's code stands.
  put("custom-turtles.v2.json", "{oops");
  put("custom-turtles.v2.json.bak", "{oops");
  EXPECT_EQ(error_of("{}"), "CUSTOM_TURTLE_CORRUPT");
}

}  // namespace

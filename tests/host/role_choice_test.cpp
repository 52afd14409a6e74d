/*
 * Tests choose_instance_role, which reads every fact it needs through the RoleSources callbacks
 * and answers kRoleOwner or kRolePond. Facts builds those callbacks over fixed values, and each
 * case changes one or two of its defaults. In these cases an instance owns only when multi-display
 * is on, the data folder, layout and journal all read, and the recovery check passes. Any failed
 * read, malformed layout or refused recovery gives kRolePond.
 */
#include "host/role_choice.h"

#include <gtest/gtest.h>

#include "host/coordinator.h"

namespace host {
namespace {

// Dereferences the parse result unchecked, so every text passed here must be valid JSON.
json::Value layout(std::string_view text) { return *json::parse(text); }

// Names D2 as owner, so D2's pond, or a main host showing on D2, can own.
constexpr std::string_view kOwnedBy2 = R"({"schema":2,"layout":"independent","ownerDisplayId":"D2","revision":3})";

// Fake readers over fixed facts; the journal check passes unless told otherwise.
struct Facts {
  bool multidisplay = true;
  bool context = true;
  // An empty optional means no layout file, which differs from an error result and leads to other
  // roles.
  base::Result<std::optional<json::Value>> layout = std::optional<json::Value>{};
  base::Result<std::optional<json::Value>> journal = std::optional<json::Value>{};
  bool recovery_ok = true;
  // By default the main host shows on D1, which is not the owner display in kOwnedBy2.
  std::optional<std::string> selected = "D1";

  RoleSources sources() const {
    RoleSources s;
    s.multidisplay_enabled = [m = multidisplay] { return m; };
    // Failing here stands for a host context that is not set yet; the case expects kRolePond.
    s.data_dir = [c = context]() -> base::Result<std::filesystem::path> {
      if (!c) return base::err("自托管宿主还没启动(拿不到数据目录)");
      return std::filesystem::path("/data");
    };
    s.read_layout = [l = layout](const std::filesystem::path& dir) {
      EXPECT_EQ(dir, "/data");
      return l;
    };
    // The journal is read from the display-transfer subfolder of the data folder, not from the
    // folder itself.
    s.read_journal = [j = journal](const std::filesystem::path& dir) {
      EXPECT_EQ(dir, std::filesystem::path("/data/display-transfer"));
      return j;
    };
    // Ignores both arguments and fails only when a case sets recovery_ok to false.
    s.check_recovery = [ok = recovery_ok](const std::optional<json::Value>&, const json::Value&) -> base::Result<void> {
      if (!ok) return base::err("TRANSFER_RECOVERY_REQUIRED");
      return {};
    };
    s.selected_display_id = [sel = selected] { return sel; };
    return s;
  }
};

TEST(RoleChoice, FollowsLayoutJournalAndSelection) {
  // No display id marks the main host; pond2 is the pond of display D2.
  const std::optional<std::string> main_host;
  const std::optional<std::string> pond2 = "D2";
  const json::Value journal = layout(R"({"schema":1,"phase":"committed"})");
  struct Case {
    const char* name;
    Facts facts;
    std::optional<std::string> display;
    std::uint8_t role;
  };
  // Starts from default Facts and applies one change, so each case differs from the baseline only
  // where it says.
  auto with = [](auto change) {
    Facts f;
    change(f);
    return f;
  };
  const Case cases[] = {
      {"multi-display off", with([](Facts& f) { f.multidisplay = false; }), main_host, kRolePond},
      {"host context unset", with([](Facts& f) { f.context = false; }), main_host, kRolePond},
      {"main host, no layout, no journal", Facts{}, main_host, kRoleOwner},
      {"main host, no layout, a journal", with([&](Facts& f) { f.journal = journal; }), main_host, kRolePond},
      {"pond, no layout", Facts{}, pond2, kRolePond},
      {"layout unreadable", with([](Facts& f) { f.layout = base::err("LAYOUT_IO"); }), main_host, kRolePond},
      {"journal tampered", with([](Facts& f) { f.journal = base::err("JOURNAL_TAMPERED"); }), main_host, kRolePond},
      {"pond named owner", with([](Facts& f) { f.layout = layout(kOwnedBy2); }), pond2, kRoleOwner},
      {"main host on another display", with([](Facts& f) { f.layout = layout(kOwnedBy2); }), main_host, kRolePond},
      {"main host on the owner display", with([](Facts& f) { f.layout = layout(kOwnedBy2); f.selected = "D2"; }),
       main_host, kRoleOwner},
      {"main host over the union", with([](Facts& f) { f.layout = layout(kOwnedBy2); f.selected.reset(); }),
       main_host, kRolePond},
      // With a base display named, the main host stands for it wherever it shows: its base gone, it falls
      // back onto the owner's display, whose own pond keeps the game.
      {"main host fallen onto the owner display",
       with([](Facts& f) {
         // With base D1 named, the main host stands for D1 even while shown on D2, so D2's own
         // pond owns and this gives kRolePond.
         f.layout = layout(R"({"schema":2,"layout":"independent","baseDisplayId":"D1","ownerDisplayId":"D2"})");
         f.selected = "D2";
       }),
       main_host, kRolePond},
      {"main host owning with its base display gone",
       with([](Facts& f) {
         // The base D1 is also the owner, so the main host owns although it shows on D3.
         f.layout = layout(R"({"schema":2,"layout":"independent","baseDisplayId":"D1","ownerDisplayId":"D1"})");
         f.selected = "D3";
       }),
       main_host, kRoleOwner},
      {"recovery required", with([](Facts& f) { f.layout = layout(kOwnedBy2); f.recovery_ok = false; }), pond2,
       kRolePond},
      {"schema 2.0 is not the integer 2",
       with([](Facts& f) { f.layout = layout(R"({"schema":2.0,"layout":"single","ownerDisplayId":"D2"})"); }), pond2,
       kRolePond},
      {"unknown layout kind",
       with([](Facts& f) { f.layout = layout(R"({"schema":2,"layout":"mirror","ownerDisplayId":"D2"})"); }), pond2,
       kRolePond},
      {"owner not text", with([](Facts& f) { f.layout = layout(R"({"schema":2,"layout":"single","ownerDisplayId":2})"); }),
       pond2, kRolePond},
      {"owner compared byte for byte",
       with([](Facts& f) { f.layout = layout(R"({"schema":2,"layout":"single","ownerDisplayId":"d2"})"); }), pond2,
       kRolePond},
      {"layout not an object", with([](Facts& f) { f.layout = layout("[]"); }), pond2, kRolePond},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(choose_instance_role(k.facts.sources(), k.display), k.role) << k.name;
  }
  // Default RoleSources installs no callbacks, and the answer is then kRolePond.
  EXPECT_EQ(choose_instance_role(RoleSources{}, main_host), kRolePond) << "nothing installed";
}

}  // namespace
}  // namespace host

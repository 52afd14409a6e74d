// The transfer's plan over a coordinator, the rendering of clean-up outcomes, and the transfer lock.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "host/display_transfer.h"
#include "platform/env.h"
#include "platform/process.h"

namespace host {
namespace {

json::Value layout(std::string_view text) { return *json::parse(text); }

constexpr std::string_view kLayout =
    R"({"schema":2,"revision":4,"layout":"independent","ownerDisplayId":"A","baseDisplayId":"A",)"
    R"("enabledDisplayIds":["A","B","C"]})";

// The main host on display A holding the lease, ponds on B and C.
struct Scene {
  Coordinator c;
  InstanceKey main, b, c_pond;
  std::uint64_t epoch = 0;
  Scene() {
    main = {10, register_instance(c, "legacy", 10, kRoleOwner).value()};
    b = {20, register_instance(c, "B", 20, kRolePond).value()};
    c_pond = {30, register_instance(c, "C", 30, kRolePond).value()};
    for (InstanceKey k : {main, b, c_pond}) EXPECT_TRUE(mark_instance_ready(c, k));
    epoch = acquire_game_lease(c, main).value();
  }
};

std::string error_of(const base::Result<TransferPlan>& r) { return r ? "ok" : r.error(); }

TEST(TransferPlan, ChecksTheLayoutTheLeaseAndTheTarget) {
  {
    Scene s;
    auto plan = build_transfer_plan(s.c, layout(kLayout), "B", 4, "transfer:1:1");
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->source, s.main);
    EXPECT_EQ(plan->target, s.b);
    EXPECT_EQ(plan->source_display_id, "A");
    EXPECT_EQ(plan->source_epoch, s.epoch);
    EXPECT_EQ(plan->base_revision, 4u);
  }
  struct Case {
    const char* name;
    std::string_view layout;
    std::string_view target;
    std::uint64_t revision;
    std::function<void(Scene&)> change;
    const char* error;
  } cases[] = {
      {"single layout", R"({"schema":2,"revision":4,"layout":"single","ownerDisplayId":"A"})", "B", 4, {},
       "INDEPENDENT_LAYOUT_REQUIRED"},
      {"old revision", kLayout, "B", 3, {}, "REVISION_CONFLICT"},
      {"owner not text", R"({"schema":2,"revision":4,"layout":"independent","ownerDisplayId":1})", "B", 4, {},
       "OWNER_INVALID"},
      {"the owner itself", kLayout, "A", 4, {}, "TRANSFER_TARGET_DISABLED"},
      {"not enabled", kLayout, "D", 4, {}, "TRANSFER_TARGET_DISABLED"},
      {"nobody holds the lease", kLayout, "B", 4, [](Scene& s) { (void)mark_instance_gone(s.c, s.main); },
       "OWNER_MISSING"},
      {"the holder serves another display",
       R"({"schema":2,"revision":4,"layout":"independent","ownerDisplayId":"C","baseDisplayId":"A","enabledDisplayIds":["A","B","C"]})",
       "B", 4, {}, "OWNER_LAYOUT_MISMATCH"},
      {"target not ready", kLayout, "B", 4, [](Scene& s) { (void)mark_instance_gone(s.c, s.b); },
       "TARGET_MISSING_OR_AMBIGUOUS"},
      {"two ponds on the target", kLayout, "B", 4,
       [](Scene& s) { (void)mark_instance_ready(s.c, {40, register_instance(s.c, "B", 40, kRolePond).value()}); },
       "TARGET_MISSING_OR_AMBIGUOUS"},
  };
  for (const Case& k : cases) {
    Scene s;
    if (k.change) k.change(s);
    EXPECT_EQ(error_of(build_transfer_plan(s.c, layout(k.layout), k.target, k.revision, "transfer:1:1")), k.error)
        << k.name;
  }
}

TEST(TransferOutcome, RendersAsTheCompositeTextsShowIt) {
  EXPECT_EQ(outcome_text({}), "Ok(())");
  EXPECT_EQ(outcome_text(base::err(std::string("TRANSFER_RPC_TIMEOUT"))), "Err(\"TRANSFER_RPC_TIMEOUT\")");
  EXPECT_EQ(outcome_text(base::err(std::string("a \"b\" \\ c\n"))), "Err(\"a \\\"b\\\" \\\\ c\\n\")");
}

TEST(TransferLock, PoisonFromAFailedHolderDoesNotBlockTheNextTransfer) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) /
                                    ("transfer-lock-" + std::to_string(platform::process::current_pid()));
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(platform::env::remove("YIB_MULTIDISPLAY_EXPERIMENTAL"));
  reset_display_transfer_for_testing();
  poison_transfer_lock_for_testing();
  // The lock is taken: the recovery goes on to the layout, which is not there.
  EXPECT_EQ(recover_display_transfer(dir).error(), "LAYOUT_REQUIRED");
  EXPECT_EQ(start_display_transfer(dir, "B", 1, true).error(), "LAYOUT_REQUIRED");
  EXPECT_EQ(start_display_transfer(dir, "B", 1, false).error(), "MULTIDISPLAY_EXPERIMENTAL_DISABLED");
  reset_display_transfer_for_testing();
}

}  // namespace
}  // namespace host

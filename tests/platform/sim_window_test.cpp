// The simulated window tree: z-order, search, ancestry, geometry, hit testing, reparenting, destruction.
#include <gtest/gtest.h>

#include "platform/monitor.h"
#include "sim_fixture.h"

namespace {

using namespace platform;
using simtest::SimTest;

// Gathers the top-level windows in the order enum_windows walks them, which the tests below treat
// as z-order, top first. The callback always answers true, so the walk is never cut short.
std::vector<Hwnd> top_level() {
  std::vector<Hwnd> out;
  enum_windows([&](Hwnd h) {
    out.push_back(h);
    return true;
  });
  return out;
}

TEST_F(SimTest, ZOrderEnumerationAndFindWindowEx) {
  const Hwnd a = make("a");
  const Hwnd b = make("b", {}, 0);  // hidden windows are enumerated too
  const Hwnd c = make("c");
  const Hwnd msg_only = make("m", {}, 0, kHwndMessage);
  const Hwnd topmost = make("t", {}, kWsVisible, {}, kWsExTopmost);
  const Hwnd d = make("d");  // a new window goes on top of the non-topmost band, below `topmost`

  // The windows were made in the order a, b, c, d, each non-topmost one landing above the earlier
  // ones, so the expected list is their reverse with `topmost` ahead of them all. msg_only is
  // missing because enum_windows does not walk the message-only list.
  EXPECT_EQ(top_level(), (std::vector<Hwnd>{topmost, d, c, b, a}));
  // With a class name alone, the search returns the first match from the top of the z-order, which
  // is `topmost`.
  EXPECT_EQ(find_window("simrec"), topmost);  // class names ignore ASCII case
  EXPECT_EQ(find_window("SimRec", "b"), b);
  EXPECT_EQ(find_window("Nope"), Hwnd{});

  // FindWindowEx walks strictly below `after`; message-only windows live in their own list.
  EXPECT_EQ(find_window_ex({}, d, "SimRec"), c);
  // a is the bottom window, so nothing lies below it to match.
  EXPECT_EQ(find_window_ex({}, a, "SimRec"), Hwnd{});
  // msg_only is not in the top-level list, so starting after it finds nothing there.
  EXPECT_EQ(find_window_ex({}, msg_only, "SimRec"), Hwnd{});
  // Passing kHwndMessage as the parent searches the message-only list instead.
  EXPECT_EQ(find_window_ex(kHwndMessage, {}, "SimRec"), msg_only);

  // kGwHwndNext steps one place down the z-order and kGwHwndPrev one place up. Both answer null at
  // the ends of the list, as the next two checks show.
  EXPECT_EQ(get_window(c, kGwHwndNext), b);
  EXPECT_EQ(get_window(c, kGwHwndPrev), d);
  EXPECT_EQ(get_window(topmost, kGwHwndPrev), Hwnd{});
  EXPECT_EQ(get_window(a, kGwHwndNext), Hwnd{});

  // A callback answering false stops the walk.
  int calls = 0;
  // calls becomes 1 (true, go on) and then 2 (false, stop), so only two of the five windows are
  // visited.
  enum_windows([&](Hwnd) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);

  // SetWindowPos: below a sibling, to the bottom, into and out of the topmost band.
  ASSERT_TRUE(set_window_pos(a, d, {}, kSwpNoMove | kSwpNoSize).has_value());
  // Passing d as insert-after puts a directly below d: {topmost, d, c, b, a} becomes {topmost, d,
  // a, c, b}.
  EXPECT_EQ(top_level(), (std::vector<Hwnd>{topmost, d, a, c, b}));
  ASSERT_TRUE(set_window_pos(d, kHwndBottom, {}, kSwpNoMove | kSwpNoSize).has_value());
  EXPECT_EQ(top_level(), (std::vector<Hwnd>{topmost, a, c, b, d}));
  ASSERT_TRUE(set_window_pos(b, kHwndTopmost, {}, kSwpNoMove | kSwpNoSize).has_value());
  // kHwndTopmost lifts b into the topmost band, above the window that was already topmost.
  EXPECT_EQ(top_level(), (std::vector<Hwnd>{b, topmost, a, c, d}));
  ASSERT_TRUE(set_window_pos(c, kHwndTop, {}, kSwpNoMove | kSwpNoSize).has_value());
  EXPECT_EQ(top_level(), (std::vector<Hwnd>{b, topmost, c, a, d}));  // HWND_TOP stays below the topmost band
  ASSERT_TRUE(set_window_pos(b, kHwndNotopmost, {}, kSwpNoMove | kSwpNoSize).has_value());
  // NOTOPMOST drops b out of the topmost band to the head of the normal band, just under
  // `topmost`.
  EXPECT_EQ(top_level(), (std::vector<Hwnd>{topmost, b, c, a, d}));
  // NOZORDER leaves the order; a sibling of another parent is refused.
  ASSERT_TRUE(set_window_pos(d, kHwndTop, {5, 6, 15, 26}, kSwpNoZOrder).has_value());
  EXPECT_EQ(top_level().back(), d);
  EXPECT_EQ(get_window_rect(d).value(), (Rect{5, 6, 15, 26}));
  const Hwnd child = make("child", {}, kWsChild | kWsVisible, a);
  // child's parent is a, while b is top-level, so b is no sibling of child and the move is
  // refused.
  EXPECT_EQ(set_window_pos(child, b, {}, kSwpNoMove | kSwpNoSize).error().code, kErrorInvalidParameter);
}

TEST_F(SimTest, ChildrenEnumerateDepthFirstInZOrder) {
  const Hwnd root = make("root");
  const Hwnd c1 = make("c1", {}, kWsChild, root);
  const Hwnd c2 = make("c2", {}, kWsChild, root);  // on top of c1
  const Hwnd g = make("g", {}, kWsChild, c2);
  std::vector<Hwnd> order;
  enum_child_windows(root, [&](Hwnd h) {
    order.push_back(h);
    return true;
  });
  // c2 is newer, so it is on top, and it is visited first. Its child g comes before c1, so the
  // walk is depth-first in pre-order.
  EXPECT_EQ(order, (std::vector<Hwnd>{c2, g, c1}));
  EXPECT_EQ(get_window(root, kGwChild), c2);
  // The class is left empty and the title "c1" picks the window; the search starts below c2 among
  // root's children.
  EXPECT_EQ(find_window_ex(root, c2, {}, "c1"), c1);
  EXPECT_TRUE(is_child(root, g));
  // is_child holds for a grandchild (root, g) but not for a window outside the subtree: g hangs
  // under c2, not c1.
  EXPECT_FALSE(is_child(c1, g));
}

TEST_F(SimTest, AncestryVisibilityAndGeometry) {
  const Hwnd top = make("top", {100, 50, 500, 450}, kWsPopup | kWsVisible);  // no frame: client = window
  const Hwnd mid = make("mid", {10, 20, 210, 220}, kWsChild | kWsVisible, top);
  const Hwnd leaf = make("leaf", {1, 2, 11, 12}, kWsChild | kWsVisible, mid);
  const Hwnd owned = make("owned", {}, kWsPopup, leaf);  // an owner is always the root window

  EXPECT_EQ(get_ancestor(top, kGaParent), get_desktop_window());
  EXPECT_EQ(get_ancestor(get_desktop_window(), kGaParent), Hwnd{});
  EXPECT_EQ(get_ancestor(leaf, kGaRoot), top);
  EXPECT_EQ(get_ancestor(top, kGaRoot), top);
  EXPECT_EQ(get_parent(leaf), mid);
  // owned was created with leaf as its parent, yet GetParent names top: the owner was moved to the
  // root window.
  EXPECT_EQ(get_parent(owned), top);  // the owner of an owned top-level window
  EXPECT_EQ(get_parent(top), Hwnd{});
  // GA_PARENT of an owned popup is the desktop, while get_parent above reports its owner.
  EXPECT_EQ(get_ancestor(owned, kGaParent), get_desktop_window());

  // Child rects are relative to the parent's client area. The frameless top puts mid at (110,70),
  // and leaf's (1,2)-(11,12) becomes (111,72)-(121,82).
  EXPECT_EQ(get_window_rect(leaf).value(), (Rect{111, 72, 121, 82}));
  auto pts = map_window_points({}, mid, {{110, 70}});
  ASSERT_TRUE(pts.has_value());
  // A null source means screen coordinates: (110,70) minus mid's client origin (110,70) gives
  // (0,0).
  EXPECT_EQ(pts->front(), (Point{0, 0}));

  EXPECT_TRUE(is_window_visible(leaf));
  ASSERT_TRUE(show_window(top, kSwHide).has_value());
  EXPECT_FALSE(is_window_visible(leaf));  // every ancestor must be visible
  // Hiding top leaves leaf's own WS_VISIBLE style bit set, even though is_window_visible now
  // answers false.
  EXPECT_TRUE(get_window_long_ptr(leaf, kGwlStyle).value() & kWsVisible);
  // show_window answers whether the window was visible before the call; top was hidden, so false.
  EXPECT_EQ(show_window(top, kSwShowMaximized).value(), false);
  EXPECT_EQ(get_window_show_cmd(top).value(), kSwShowMaximized);
  ASSERT_TRUE(show_window(top, kSwMinimize).has_value());
  EXPECT_TRUE(is_iconic(top));
}

TEST_F(SimTest, TextQueriesCutToTheBufferInUtf16Units) {
  // 158 ASCII letters then one character outside the BMP (two UTF-16 units).
  const std::string long_class = std::string(158, 'K') + "\xF0\x9F\x90\x9F";
  ASSERT_TRUE(register_class({long_class, simtest::recording_proc}).has_value());
  auto h = create_window({0, long_class, "title \xE9\xB1\xBC", 0, {}, {}, nullptr});
  ASSERT_TRUE(h.has_value());
  // The pair does not fit in 159 units: its first half is copied, and reads as U+FFFD.
  EXPECT_EQ(get_class_name(*h, 160).value(), std::string(158, 'K') + "\xEF\xBF\xBD");
  EXPECT_EQ(get_class_name(*h, 161).value(), long_class);
  EXPECT_EQ(get_window_text(*h, 200), "title \xE9\xB1\xBC");
  // A buffer of 4 holds three units plus the terminator, so the text is cut to "tit".
  EXPECT_EQ(get_window_text(*h, 4), "tit");
  // The length counts UTF-16 units: six for "title " and one for the last character.
  EXPECT_EQ(get_window_text_length(*h), 7u);
  EXPECT_EQ(register_class({long_class, simtest::recording_proc}).error().code, kErrorClassAlreadyExists);
  EXPECT_EQ(create_window({0, "Missing", "", 0, {}, {}, nullptr}).error().code, kErrorCannotFindWndClass);
}

TEST_F(SimTest, SetParentAcrossProcessesAndItsRefusals) {
  const std::uint32_t pid = sim::add_process("explorer.exe");
  const Hwnd shell = sim::create_foreign_window(
      {sim::main_thread_of(pid), "WorkerW", "", kWsPopup | kWsVisible, 0, {-100, 0, 1820, 1080}});
  const Hwnd ours = make("ours", {10, 10, 110, 110});
  const Hwnd inner = make("inner", {}, kWsChild, ours);

  auto old = set_parent(ours, shell);
  ASSERT_TRUE(old.has_value());
  // set_parent returns the previous parent; ours was top-level, so that is the desktop.
  EXPECT_EQ(*old, get_desktop_window());
  EXPECT_EQ(get_ancestor(ours, kGaParent), shell);
  // The rect stays relative: the offset (10,10) from shell's origin (-100,0) gives a left edge of
  // -90, and the 100x100 size is kept.
  EXPECT_EQ(get_window_rect(ours).value(), (Rect{-90, 10, 10, 110}));  // kept relative to the new parent
  EXPECT_EQ(get_window_thread_process_id(shell).process_id, pid);
  EXPECT_EQ(get_parent(ours), Hwnd{});  // WS_CHILD was not added, so GetParent reports the (absent) owner

  EXPECT_EQ(set_parent(ours, inner).error().code, kErrorInvalidParameter);  // a descendant
  EXPECT_EQ(set_parent(ours, ours).error().code, kErrorInvalidParameter);
  sim::set_window_awareness(shell, DpiAwarenessContext::SystemAware);
  // After shell's DPI awareness is set to SystemAware, the same reparent that worked above is
  // refused with kErrorInvalidState.
  EXPECT_EQ(set_parent(ours, shell).error().code, kErrorInvalidState);
  sim::fail_call("SetParent", kErrorAccessDenied);
  EXPECT_EQ(set_parent(ours, {}).error().code, kErrorAccessDenied);
  // The failure injected by fail_call covers one call only, so the retry goes through and returns
  // ours to the desktop.
  ASSERT_TRUE(set_parent(ours, {}).has_value());
  EXPECT_EQ(get_ancestor(ours, kGaParent), get_desktop_window());
}

TEST_F(SimTest, WindowFromPointSkipsHiddenAndTransparentWindows) {
  const Hwnd below = make("below", {0, 0, 400, 400});
  const Hwnd above = make("above", {0, 0, 200, 200}, kWsPopup | kWsVisible);
  const Hwnd child = make("child", {50, 50, 100, 100}, kWsChild | kWsVisible, above);
  const Hwnd hidden_child = make("hidden", {0, 0, 200, 200}, kWsChild, above);
  (void)hidden_child;
  // (60,60) lies inside child's (50,50)-(100,100) within above. hidden_child covers all of above,
  // but a hidden window is never hit.
  EXPECT_EQ(window_from_point({60, 60}), child);
  EXPECT_EQ(window_from_point({10, 10}), above);
  EXPECT_EQ(window_from_point({300, 300}), below);
  // The point is outside every window, so the answer is null.
  EXPECT_EQ(window_from_point({3000, 10}), Hwnd{});

  ASSERT_TRUE(set_window_long_ptr(above, kGwlExStyle, kWsExLayered | kWsExTransparent).has_value());
  // WS_EX_LAYERED together with WS_EX_TRANSPARENT passes hits through above and its child to
  // below.
  EXPECT_EQ(window_from_point({60, 60}), below);
  ASSERT_TRUE(set_window_long_ptr(above, kGwlExStyle, 0).has_value());
  // The simulator's hit-transparent flag has the same effect with the ex style cleared to 0.
  sim::set_window_hit_transparent(above, true);
  EXPECT_EQ(window_from_point({10, 10}), below);
}

TEST_F(SimTest, CloakForegroundDpiLayeredAndRedrawRecords) {
  const Hwnd w = make("w");
  EXPECT_EQ(get_window_cloaked(w).value(), 0u);
  sim::set_window_cloak(w, kDwmCloakedShell);
  EXPECT_EQ(get_window_cloaked(w).value(), kDwmCloakedShell);
  sim::set_window_cloak_query_fails(w, true);
  // When the cloak query fails, the answer is empty rather than the last cloak value.
  EXPECT_FALSE(get_window_cloaked(w).has_value());

  EXPECT_EQ(get_foreground_window(), Hwnd{});
  EXPECT_TRUE(set_foreground_window(w));
  sim::set_foreground_lock(true);
  sim::set_foreground({});
  EXPECT_FALSE(set_foreground_window(w));
  // The log holds the successful set and the simulator's own clear. The refused call under the
  // foreground lock adds nothing.
  EXPECT_EQ(sim::foreground_changes(), (std::vector<Hwnd>{w, Hwnd{}}));

  EXPECT_EQ(get_dpi_for_window(w), 96u);
  sim::set_window_dpi(w, 144);
  EXPECT_EQ(get_dpi_for_window(w), 144u);
  EXPECT_EQ(get_awareness_from_dpi_awareness_context(get_thread_dpi_awareness_context()), 2);
  ASSERT_TRUE(set_process_dpi_awareness_context(DpiAwarenessContext::PerMonitorAwareV2).has_value());
  // The first process awareness call succeeds. A second call, even with a different context, is
  // refused with kErrorAccessDenied.
  EXPECT_EQ(set_process_dpi_awareness_context(DpiAwarenessContext::SystemAware).error().code, kErrorAccessDenied);

  EXPECT_EQ(set_layered_window_alpha(w, 128).error().code, kErrorInvalidParameter);  // needs WS_EX_LAYERED
  ASSERT_TRUE(set_window_long_ptr(w, kGwlExStyle, kWsExLayered).has_value());
  ASSERT_TRUE(set_layered_window_alpha(w, 128).has_value());
  EXPECT_EQ(sim::layered_alpha(w), 128);

  ASSERT_TRUE(redraw_window({}, kRdwInvalidate | kRdwErase | kRdwAllChildren | kRdwUpdateNow).has_value());
  ASSERT_TRUE(redraw_window(w, kRdwInvalidate).has_value());
  const auto redraws = sim::redraws();
  ASSERT_EQ(redraws.size(), 2u);
  // A null hwnd is recorded as the desktop window, and records are kept in call order.
  EXPECT_EQ(redraws[0].hwnd, get_desktop_window());
  EXPECT_EQ(redraws[0].flags, kRdwInvalidate | kRdwErase | kRdwAllChildren | kRdwUpdateNow);
  EXPECT_EQ(redraws[1].hwnd, w);
}

TEST_F(SimTest, DestroyWindowTakesDescendantsAndOwnedWindowsWithItsMessages) {
  const Hwnd top = make("top");
  const Hwnd child = make("child", {}, kWsChild, top);
  const Hwnd owned = make("owned", {}, kWsPopup, top);
  // A 100-unit timer and a posted message are left pending on child, so the test can check that
  // they are dropped along with it.
  ASSERT_TRUE(set_timer(child, 1, 100).has_value());
  ASSERT_TRUE(post_message(child, kWmApp).has_value());
  ASSERT_TRUE(destroy_window(top).has_value());
  // Destroying top also destroys its child and its owned popup, and each one receives WM_NCDESTROY
  // as its last message.
  for (Hwnd h : {top, child, owned}) {
    EXPECT_FALSE(is_window(h));
    EXPECT_EQ(simtest::seen_by(h).back().message, kWmNcDestroy);
  }
  EXPECT_EQ(get_window_thread_process_id(top).thread_id, 0u);
  EXPECT_EQ(get_window_rect(top).error().code, kErrorInvalidWindowHandle);
  EXPECT_EQ(post_message(top, kWmApp).error().code, kErrorInvalidWindowHandle);
  // The posted message and the timer died with the window.
  base::clock::advance(500);
  // 500 units is past the timer's 100-unit interval, so an empty queue shows that the timer and
  // the posted message were both removed.
  EXPECT_FALSE(peek_message().has_value());
  EXPECT_EQ(destroy_window(top).error().code, kErrorInvalidWindowHandle);
  EXPECT_EQ(simtest::seen(kWmDestroy).front().hwnd, top);  // the parent hears WM_DESTROY first
}

TEST_F(SimTest, HandlesAreDeterministicAndAReuseCanBeForced) {
  const Hwnd a = make("a");
  const Hwnd b = make("b");
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.raw != 0 && b.raw != 0);
  ASSERT_TRUE(destroy_window(a).has_value());
  sim::force_next_handle(a);
  // force_next_handle makes the next creation reuse a's handle value, and the new window answers
  // for it.
  EXPECT_EQ(make("again"), a);
  EXPECT_EQ(get_window_text(a), "again");
  sim::reset();
  // A reset also drops class registrations, so "SimRec" must be registered again before make
  // works.
  ASSERT_TRUE(register_class({"SimRec", simtest::recording_proc}).has_value());
  EXPECT_EQ(make("fresh"), a);  // a reset starts the same sequence again
}

TEST_F(SimTest, MonitorsWorkAreasAndTheVirtualScreen) {
  const auto mons = sim::set_monitors({{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96, true},
                                       {{-1280, -200, 0, 824}, {}, 120, false}});
  EXPECT_EQ(enum_display_monitors(), mons);
  // The left edge comes from the second monitor at x = -1280 and the top from its y = -200. Width
  // is 1920 - (-1280) = 3200, and height is 1080 - (-200) = 1280.
  EXPECT_EQ(get_system_metrics(kSmXVirtualScreen), -1280);
  EXPECT_EQ(get_system_metrics(kSmYVirtualScreen), -200);
  EXPECT_EQ(get_system_metrics(kSmCxVirtualScreen), 3200);
  EXPECT_EQ(get_system_metrics(kSmCyVirtualScreen), 1280);
  EXPECT_EQ(monitor_from_point({-5, 5}, kMonitorDefaultToNull), mons[1]);
  EXPECT_EQ(monitor_from_point({5000, 5}, kMonitorDefaultToNull), Hmonitor{});
  // (5000,5) lies on no monitor; with kMonitorDefaultToNearest the primary, the closest one, is
  // returned.
  EXPECT_EQ(monitor_from_point({5000, 5}, kMonitorDefaultToNearest), mons[0]);
  // The rect overlaps mons[1] by 100x100 and mons[0] by 1000x100, so mons[0] wins.
  EXPECT_EQ(monitor_from_rect({-100, 0, 1000, 100}, kMonitorDefaultToNull), mons[0]);  // largest overlap
  // The second monitor was given an empty work rect, and its info reports the full monitor rect
  // instead.
  EXPECT_EQ(get_monitor_info(mons[1]).value().work, (Rect{-1280, -200, 0, 824}));
  EXPECT_EQ(get_dpi_for_monitor(mons[1]).value(), 120u);
  const Hwnd w = make("on-left", {-600, 0, -500, 100});
  EXPECT_EQ(monitor_from_window(w, kMonitorDefaultToNull), mons[1]);
  // The window lies wholly on the left monitor, so its DPI follows that monitor's 120.
  EXPECT_EQ(get_dpi_for_window(w), 120u);

  sim::fail_call("GetMonitorInfoW", kErrorInvalidParameter);
  EXPECT_FALSE(get_monitor_info(mons[0]).has_value());
  sim::set_monitors({});
  EXPECT_EQ(get_system_metrics(kSmCxVirtualScreen), 0);
  EXPECT_FALSE(get_monitor_info(mons[0]).has_value());
  // After the monitors are cleared, the old handles no longer resolve, the virtual screen is 0
  // wide and even kMonitorDefaultToNearest finds nothing.
  EXPECT_EQ(monitor_from_point({0, 0}, kMonitorDefaultToNearest), Hmonitor{});
}

}  // namespace

// Mounting the wallpaper window below the desktop icons: every shell layout, the shell's slow or missing
// answers to 0x052C, candidates that end up in front of the icons, the failure guard and its dialog, the
// z-order check, the layout and the foreground hand-back.
#include "desktop_fixture.h"
#include "platform/dialog.h"

namespace {

using namespace desktoptest;
using sim::ShellLayout;

TEST_F(DesktopTest, MountsBelowTheIconsInEveryShellLayout) {
  const std::string raised = "RAISED(progman WS_EX_NOREDIRECTIONBITMAP; win11 model)";
  const std::string classic = "CLASSIC(defview under top-level workerw)";
  struct Case {
    ShellLayout layout;
    std::string model;
    std::string label;
    bool into_progman;  // the container is Progman itself, else the layout's WorkerW container
  };
  const std::vector<Case> cases = {
      {ShellLayout::Raised, raised, "sibling_workerw_after_defview", false},
      {ShellLayout::RaisedBeforeSpawn, raised, "sibling_workerw_after_defview", false},
      {ShellLayout::WorkerWAboveDefView, raised, "RAISED 兜底:挂 Progman + 插到 DefView 正下方", true},
      {ShellLayout::ProgmanChild, classic, "sibling_workerw_after_defview", false},
      {ShellLayout::Classic, classic, "经典顶层路径", false},
      {ShellLayout::ClassicBeforeSpawn, classic, "经典顶层路径", false},
      {ShellLayout::DefViewWorkerWOnly, classic, "DefView 所在 WorkerW(挂完压到最底)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + " / " + c.model);
    TearDown();
    SetUp();
    sim::ShellOptions options{c.layout};
    options.folder_window = true;  // its own icon view must not count as the desktop's
    sim::start_shell(options);
    const Hwnd w = start_owner();

    ASSERT_TRUE(attach().has_value());
    const auto shell = sim::shell_windows();
    const Hwnd expected = c.into_progman ? shell.progman : shell.container;
    EXPECT_EQ(get_ancestor(w, kGaParent), expected);
    EXPECT_TRUE(desktop::check_behind_defview(w).behind) << desktop::check_behind_defview(w).detail;
    EXPECT_TRUE(is_window_visible(w));
    EXPECT_EQ(get_window_rect(w).value(), kUnion);
    EXPECT_EQ(desktop::mounted_snapshot(), desktop::desktop_windows_snapshot());
    EXPECT_EQ(desktop::mounted_snapshot().progman, shell.progman);
    EXPECT_TRUE(logged("desktop model=" + c.model));
    EXPECT_TRUE(logged("desktop reparent container=" + c.label + " landed=✓ zorder=zcheck_ok why=behind_defview:"));
    if (c.into_progman) {
      EXPECT_EQ(get_window(w, kGwHwndPrev), shell.defview);
      EXPECT_TRUE(style(w) & kWsChild);
      EXPECT_TRUE(style(w, kGwlExStyle) & kWsExLayered);
      EXPECT_EQ(sim::layered_alpha(w), 255);
    }
    EXPECT_TRUE(style(w, kGwlExStyle) & kWsExNoActivate);
    EXPECT_EQ(desktop::hidden_failures(desktop::HiddenKind::Attach), 0u);
  }
}

// No container at all: three more requests with lParam 1, 0, 1, each followed by 250 ms, then the failure;
// a shell that never answers costs 1 s per request on top.
TEST_F(DesktopTest, ShellWithoutCandidatesIsAskedThreeMoreTimesThenTheAttachFails) {
  struct Case {
    std::string name;
    sim::SpawnAnswer answer;
    std::vector<std::int64_t> at_ms;  // when each request reached Progman, from the first
  };
  const std::vector<Case> cases = {
      {"answered without a window", {.spawn = false}, {0, 0, 250, 500}},
      {"never answered", {.hang = true}, {0, 1000, 2250, 3500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    sim::classic_before_spawn();
    sim::script_spawn_answer(c.answer);
    const Hwnd w = start_owner();

    auto r = attach();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "没有可用的 WorkerW 候选(未挂载,避免盖住桌面图标)");
    const auto requests = sim::spawn_requests();
    ASSERT_EQ(requests.size(), 4u);
    std::vector<Lparam> lparams;
    std::vector<std::int64_t> at;
    for (const auto& q : requests) {
      EXPECT_EQ(q.wparam, 0xDu);
      lparams.push_back(q.lparam);
      at.push_back(q.time_ms - requests[0].time_ms);
    }
    EXPECT_EQ(lparams, (std::vector<Lparam>{1, 1, 0, 1}));
    EXPECT_EQ(at, c.at_ms);
    EXPECT_EQ(get_ancestor(w, kGaParent), get_desktop_window());
    EXPECT_FALSE(is_window_visible(w));
    EXPECT_EQ(desktop::hidden_failures(desktop::HiddenKind::Attach), 1u);
    EXPECT_TRUE(logged("desktop structure_dump begin"));
    EXPECT_TRUE(logged("desktop hint recoverable retry_ms=20000"));
    EXPECT_EQ(desktop::mounted_snapshot(), desktop::DesktopSnapshot{});
  }
}

// The shell answers 0x052C only after the sender's 1 s limit; the container it builds then is found by the
// retry pass.
TEST_F(DesktopTest, LateAnswerToTheSpawnRequestIsPickedUpByARetry) {
  sim::classic_before_spawn();
  sim::script_spawn_answer({.answer_delay_ms = 1500});
  const Hwnd w = start_owner();

  ASSERT_TRUE(attach().has_value());
  EXPECT_TRUE(logged("desktop workerw_candidate retries=1"));
  EXPECT_EQ(get_ancestor(w, kGaParent), sim::shell_windows().container);
  EXPECT_TRUE(desktop::check_behind_defview(w).behind);
  const auto requests = sim::spawn_requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[1].lparam, 1);
}

// The raised layout's fallback candidate (Progman itself) cannot be placed below the icon view: it lands in
// front of the icons, is put back with its own styles and hidden, and the next candidate mounts.
TEST_F(DesktopTest, CandidateInFrontOfTheIconsIsRevertedBeforeTheNext) {
  for (bool second_candidate : {true, false}) {
    SCOPED_TRACE(second_candidate ? "a top-level WorkerW after Progman" : "no other candidate");
    TearDown();
    SetUp();
    const auto shell = sim::workerw_above_defview();
    Hwnd extra;
    if (second_candidate) extra = shell_window("WorkerW", {}, /*at_bottom=*/true);
    const Hwnd w = start_owner();
    const auto style0 = style(w), ex0 = style(w, kGwlExStyle);
    sim::fail_call("SetWindowPos", kErrorInvalidParameter, {.times = 3, .only = w});

    auto r = attach();
    EXPECT_TRUE(logged("desktop reparent container=RAISED 兜底:挂 Progman + 插到 DefView 正下方 landed=✓ "
                       "zorder=zcheck_failed why=压在 DefView 之前(盖住图标 ✗):WorkerW > YibDesktopTestWallpaper"));
    EXPECT_EQ(style(w) & ~kWsVisible, style0 & ~kWsVisible);
    EXPECT_EQ(style(w, kGwlExStyle) & ~kWsExNoActivate & ~kWsExToolWindow, ex0);
    if (second_candidate) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(get_ancestor(w, kGaParent), extra);
      EXPECT_TRUE(desktop::check_behind_defview(w).behind);
      EXPECT_TRUE(is_window_visible(w));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(),
                "RAISED 兜底:挂 Progman + 插到 DefView 正下方: 压在 DefView 之前(盖住图标 ✗):WorkerW > "
                "YibDesktopTestWallpaper(未挂载,避免盖住桌面图标)");
      EXPECT_EQ(get_ancestor(w, kGaParent), get_desktop_window());
      EXPECT_FALSE(is_window_visible(w));
    }
  }
}

TEST_F(DesktopTest, CandidateThatIsTheWindowItselfIsSkipped) {
  const auto shell = sim::raised();
  // Our window is a WorkerW-class child of Progman right after the icon view: the sibling candidate.
  const Hwnd w = start_owner(kUnion, shell.progman, "WorkerW");
  ASSERT_TRUE(set_window_pos(w, shell.defview, {}, kSwpNoMove | kSwpNoSize | kSwpNoActivate).has_value());
  ASSERT_EQ(find_window_ex(shell.progman, shell.defview, "WorkerW"), w);

  ASSERT_TRUE(attach().has_value());
  EXPECT_TRUE(logged("warn desktop reparent_skip candidate=sibling_workerw_after_defview reason=self"));
  EXPECT_EQ(get_ancestor(w, kGaParent), shell.progman);
  EXPECT_TRUE(desktop::check_behind_defview(w).behind);
}

// The guard hides and counts; the third failure of a kind shows the dialog once, on a thread of its own.
TEST_F(DesktopTest, ThirdFailureShowsTheDialogOnceAndNotOnTheCallersThread) {
  sim::classic_before_spawn();
  sim::script_spawn_answer({.spawn = false});
  sim::hold_message_boxes(true);
  const Hwnd w = start_owner();
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(attach().has_value());
    base::clock::run_until_idle();
    EXPECT_EQ(desktop::hidden_failures(desktop::HiddenKind::Attach), static_cast<std::uint32_t>(i));
    EXPECT_EQ(sim::message_boxes().size(), i >= 3 ? 1u : 0u);
  }
  const auto box = sim::message_boxes().at(0);
  EXPECT_TRUE(box.open);  // the attaches went on while it was open
  EXPECT_NE(box.thread_id, owner_tid_);
  EXPECT_EQ(box.flags, kMbIconWarning | kMbTopmost | kMbSetForeground);
  EXPECT_EQ(count_logged("warn desktop_hidden threshold action=dialog"), 1u);
  EXPECT_TRUE(desktop::hidden_dialog_shown(desktop::HiddenKind::Attach));
  EXPECT_FALSE(desktop::hidden_dialog_shown(desktop::HiddenKind::Watchdog));

  // The watchdog's count is its own.
  for (int i = 0; i < 3; ++i) desktop::desktop_hidden_guard(w, desktop::HiddenKind::Watchdog, "lost");
  base::clock::run_until_idle();
  EXPECT_EQ(sim::message_boxes().size(), 2u);
  for (const auto& b : sim::message_boxes()) sim::answer_message_box(b.id, kIdOk);
  base::clock::run_until_idle();
}

TEST_F(DesktopTest, DialogTextFollowsTheLanguageAndTheSupportCopy) {
  const auto zh = desktop::attach_failed_dialog_text("原因X", true, "C:\\log\\attach.log", "D:\\Quillmere-排障.log");
  EXPECT_EQ(zh.caption, "Quillmere · 壁纸没能挂上桌面");
  EXPECT_NE(zh.body.find("原因:原因X"), std::string::npos);
  EXPECT_NE(zh.body.find("D:\\Quillmere-排障.log\n\n(原始日志:C:\\log\\attach.log)"), std::string::npos);

  const auto en = desktop::attach_failed_dialog_text("原因X", false, std::nullopt, std::nullopt);
  EXPECT_EQ(en.caption, "Quillmere · Wallpaper could not be mounted");
  EXPECT_EQ(en.body.find("原因X"), std::string::npos);  // the English body carries no reason
  EXPECT_NE(en.body.find("Please send us this file; it points straight at the problem:\n(日志路径未初始化)"),
            std::string::npos);
}

TEST_F(DesktopTest, BehindCheckDetails) {
  const auto shell = sim::raised();  // Progman { DefView { SysListView32 }, WorkerW }
  const Hwnd above = shell_window("Front");
  ASSERT_TRUE(set_window_pos(above, {}, {}, kSwpNoMove | kSwpNoSize).has_value());
  const Hwnd front = shell_window("FrontChild", shell.progman);  // on top of Progman's children
  struct Case {
    std::string name;
    Hwnd window;
    bool behind;
    std::string detail_prefix;
  };
  const std::vector<Case> cases = {
      {"after the icon view", shell.container, true, "behind_defview:WorkerW"},
      {"in front of it", front, false, "压在 DefView 之前(盖住图标 ✗):FrontChild"},
      {"the icon view", shell.defview, false, "目标就是图标层本身"},
      {"its ancestor", shell.progman, false, "目标与 DefView 互为祖先/后代,没法比 z 序"},
      {"its descendant", shell.list_view, false, "目标与 DefView 互为祖先/后代,没法比 z 序"},
      {"another top-level window", above, false, "压在 DefView 之前(盖住图标 ✗):"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto check = desktop::check_behind_defview(c.window);
    EXPECT_EQ(check.behind, c.behind);
    EXPECT_EQ(check.detail.substr(0, c.detail_prefix.size()), c.detail_prefix);
  }
  // More than 40 siblings between the icon view and the window: not found in either direction.
  Hwnd far;
  for (int i = 0; i < 41; ++i) far = shell_window("Filler", shell.progman, /*at_bottom=*/true);
  const auto check = desktop::check_behind_defview(far);
  EXPECT_FALSE(check.behind);
  EXPECT_EQ(check.detail.rfind("目标不在 DefView 的兄弟链里(behind=[\"WorkerW\", \"Filler\"", 0), 0u) << check.detail;

  sim::kill_shell();
  EXPECT_EQ(desktop::check_behind_defview(above).detail,
            "找不到 SHELLDLL_DefView(已递归搜过 Progman 子树 + 全部顶层窗口)");
}

// A display left of the primary one: negative screen coordinates land at the container's client origin.
TEST_F(DesktopTest, LayoutMapsTheTargetIntoTheContainerAndShowsOnlyAMountedWindow) {
  sim::set_monitors({{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96, true}, {{-1280, 0, 0, 1024}}});
  const Rect all{-1280, 0, 1920, 1080};
  const auto shell = sim::raised();
  std::vector<Rect> heard;
  std::mutex heard_mu;
  desktop::set_geometry_listener([&](std::int32_t x, std::int32_t y, std::int32_t wd, std::int32_t ht) {
    std::lock_guard<std::mutex> lk(heard_mu);
    heard.push_back({x, y, x + wd, y + ht});
  });
  const Hwnd w = start_owner();

  // Not mounted and hidden: moved, but left hidden.
  ASSERT_TRUE(show_window(w, kSwHide).has_value());
  auto laid = drive<base::Result<void>>([w] { return desktop::desktop_layout(w); });
  ASSERT_TRUE(laid && laid->has_value());
  EXPECT_EQ(get_window_rect(w).value(), all);
  EXPECT_FALSE(is_window_visible(w));
  EXPECT_TRUE(logged("desktop layout show=skip why="));

  ASSERT_TRUE(attach().has_value());
  EXPECT_EQ(get_window_rect(w).value(), all);
  EXPECT_TRUE(is_window_visible(w));
  EXPECT_TRUE(logged("desktop layout want_screen=(-1280,0) client=(0,0) parent=" + desktop::hex_hwnd(shell.container) +
                     " parent_class=WorkerW"));
  {
    std::lock_guard<std::mutex> lk(heard_mu);
    EXPECT_EQ(heard, (std::vector<Rect>{all, all}));
  }

  sim::fail_call("SetWindowPos", kErrorInvalidWindowHandle, {.only = w});
  laid = drive<base::Result<void>>([w] { return desktop::desktop_layout(w); });
  ASSERT_TRUE(laid.has_value());
  EXPECT_EQ(laid->error(), "SetWindowPos: " + system_message(kErrorInvalidWindowHandle));
  std::lock_guard<std::mutex> lk(heard_mu);
  EXPECT_EQ(heard.size(), 2u);
}

// After a mount the foreground goes to the shell only when it was one of our windows.
TEST_F(DesktopTest, ForegroundGoesToTheShellOnlyFromOurOwnWindow) {
  for (bool ours : {true, false}) {
    SCOPED_TRACE(ours ? "ours" : "another program's");
    TearDown();
    SetUp();
    const auto shell = sim::raised();
    const Hwnd w = start_owner();
    Hwnd other;
    if (!ours) {
      sim::ForeignWindow editor;
      editor.thread_id = sim::main_thread_of(sim::add_process("editor.exe"));
      editor.class_name = "Notepad";
      editor.style = kWsVisible;
      editor.rect = {10, 10, 500, 500};
      other = sim::create_foreign_window(editor);
    }
    sim::set_foreground(ours ? w : other);

    ASSERT_TRUE(attach().has_value());
    EXPECT_EQ(get_foreground_window(), ours ? get_shell_window() : other);
    EXPECT_EQ(get_shell_window(), shell.progman);
    EXPECT_TRUE(logged(ours ? "desktop foreground_after_restore class=Progman"
                            : "desktop foreground_keep class=Notepad reason=not_ours"));
  }
}

TEST_F(DesktopTest, DesktopClickProbeFindsOurWindowOnlyUnderADesktopForeground) {
  const auto shell = sim::raised();
  const Hwnd w = start_owner(kUnion);  // a top-level window over the whole desktop
  sim::set_foreground(shell.progman);
  const auto hit = desktop::desktop_click_hits_us(w);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(*hit, "桌面(960,540)的点击命中的是我们自己 class=YibDesktopTestWallpaper");

  sim::set_foreground(shell.tray);
  EXPECT_FALSE(desktop::desktop_click_hits_us(w).has_value());

  sim::set_foreground(shell.progman);
  ASSERT_TRUE(attach().has_value());  // below the icon list now
  EXPECT_FALSE(desktop::desktop_click_hits_us(w).has_value());
}

}  // namespace

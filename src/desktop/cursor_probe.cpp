/*
 * Decides what lies under a screen point for the wallpaper: one of this process's own windows,
 * nothing, the wallpaper itself, a desktop-class window of the shell's process, a WebView2 window
 * of a process descending from this one, or another program. For a shell-owned desktop window it
 * asks UI Automation on a worker thread through a one-slot request channel and waits only
 * kUiaWaitMs for the reply; a worker caught in one call for longer than kUiaHungMs is retired and
 * replaced while fewer than kMaxStuckUiaWorkers are stuck. Whether a process is ours comes from a
 * process snapshot and its parent ids, cached per process id and creation time. Registered
 * services behind a mutex supply the fence server's pid.
 */
#include "desktop/cursor_probe.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "base/channel.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/once.h"
#include "base/text.h"
#include "base/thread.h"
#include "core/attach_log.h"
#include "platform/com.h"
#include "platform/desktop_process.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/uia.h"
#include "platform/window.h"

namespace desktop {

using platform::Hwnd;

namespace {

// Compared without regard to ASCII case against the snapshot's image name; the window classes
// below must match exactly.
constexpr std::string_view kWebViewImage = "msedgewebview2.exe";
constexpr std::string_view kWebViewClasses[] = {"Chrome_RenderWidgetHostHWND", "Chrome_WidgetWin_0",
                                                "Chrome_WidgetWin_1"};
// The walk checks the process itself and up to five ancestors, six ids in all.
constexpr int kParentSteps = 5;
// When the cache reaches 64 entries it is emptied as a whole rather than trimmed.
constexpr std::size_t kOursCacheLimit = 64;
constexpr int kUiaMaxElements = 16;
// Reaching one of these classes while walking up means the point lies on the bare desktop.
constexpr std::string_view kUiaStopClasses[] = {"WorkerW", "Progman", "SHELLDLL_DefView", "SysListView32"};

// Only A–Z are folded; any other byte must match exactly, and strings of different lengths never
// match.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

template <std::size_t N>
bool one_of(const std::string_view (&list)[N], std::string_view s) {
  return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

base::Mutex<CursorProbeServices>& probe_services_cell() {
  static base::NoDestructor<base::Mutex<CursorProbeServices>> cell;
  return *cell;
}

// ---- whether a process is one of ours (a WebView2 process that descends from this one) ----

struct ProcessTag {
  std::uint32_t pid = 0;
  std::uint64_t created = 0;
  friend auto operator<=>(const ProcessTag&, const ProcessTag&) = default;
};

base::Mutex<std::map<ProcessTag, bool>>& ours_cache() {
  static base::NoDestructor<base::Mutex<std::map<ProcessTag, bool>>> cache;
  return *cache;
}

// Example: a WebView2 process with id 500, whose parent is 400, whose parent is this process,
// answers true at the third step. A failed snapshot, an id missing from it, or another image name
// gives false.
bool webview_descendant(std::uint32_t pid) {
  auto snap = platform::desktop_process::snapshot();
  if (!snap) return false;
  std::map<std::uint32_t, const platform::desktop_process::ProcessEntry*> by_pid;
  for (const auto& e : *snap) by_pid.emplace(e.pid, &e);  // the first entry of a reused id counts
  auto it = by_pid.find(pid);
  if (it == by_pid.end() || !ascii_iequals(it->second->exe, kWebViewImage)) return false;
  const std::uint32_t me = platform::process::current_pid();
  std::uint32_t at = pid;
  for (int step = 0; step <= kParentSteps; ++step) {
    if (at == 0) return false;
    if (at == me) return true;
    auto p = by_pid.find(at);
    if (p == by_pid.end()) return false;
    at = p->second->parent_pid;
  }
  return false;
}

// One snapshot at most; the answer is kept for the process's (id, creation time), so a reused id is asked
// again.
bool process_is_ours(std::uint32_t pid) {
  // Id 0 is never ours, and no snapshot is taken for it.
  if (pid == 0) return false;
  auto created = platform::desktop_process::creation_filetime(pid);
  // Without a creation time there is no cache key, so every such call takes a fresh snapshot.
  if (!created) return webview_descendant(pid);
  const ProcessTag tag{pid, *created};
  {
    // The lock is released before the snapshot, so two callers may both compute the same id; the
    // later one writes the entry.
    auto cache = ours_cache().lock();
    if (auto it = cache->find(tag); it != cache->end()) return it->second;
  }
  const bool ours = webview_descendant(pid);
  auto cache = ours_cache().lock();
  if (cache->size() >= kOursCacheLimit) cache->clear();
  (*cache)[tag] = ours;
  return ours;
}

// ---- the UI Automation worker ----

struct UiaRequest {
  std::int32_t x = 0;
  std::int32_t y = 0;
  // Each request brings its own reply sender, so an answer reaches only the caller that asked.
  base::Sender<UiaAnswer> reply;
};

// What a worker thread shares with its starter.
struct UiaWorkerLife {
  std::atomic<std::int64_t> busy_since{0};  // steady ms when the call in progress began; 0 while idle
  std::atomic<bool> retired{false};         // a fresh worker has taken over
  std::atomic<bool> counted_stuck{false};   // retired while stuck in a call: counted in stuck_workers
};

struct UiaWorker {
  std::optional<base::Sender<UiaRequest>> requests;
  std::shared_ptr<UiaWorkerLife> life;
};

// started counts every worker ever spawned; hang_logged keeps the hang warning to one line until
// the test reset.
struct UiaWorkers {
  UiaWorker current;
  int started = 0;
  bool hang_logged = false;
};

base::Mutex<UiaWorkers>& uia_workers() {
  static base::NoDestructor<base::Mutex<UiaWorkers>> cell;
  return *cell;
}

// The number of retired workers still stuck in a call; each of them subtracts itself when it ends.
std::atomic<int>& stuck_workers() {
  static std::atomic<int> n{0};
  return n;
}

// Starting from the element at the point, walks up the control view: an interactive control type
// answers first, then a stop class. Any failed call, or 16 elements without a decision, gives
// NoAnswer.
UiaAnswer walk_at(platform::uia::Automation automation, std::int32_t x, std::int32_t y) {
  namespace uia = platform::uia;
  auto element = uia::element_from_point(automation, {x, y});
  if (!element || !*element) return UiaAnswer::NoAnswer;
  auto walker = uia::control_view_walker(automation);
  if (!walker || !*walker) return UiaAnswer::NoAnswer;
  uia::Element at = **element;
  for (int seen = 0; seen < kUiaMaxElements; ++seen) {
    auto type = uia::current_control_type(at);
    if (!type) return UiaAnswer::NoAnswer;
    if (uia_type_interactive(*type)) return UiaAnswer::Interactive;
    auto cls = uia::current_class_name(at);
    if (!cls) return UiaAnswer::NoAnswer;
    if (one_of(kUiaStopClasses, *cls)) return UiaAnswer::BareDesktop;
    auto parent = uia::parent_element(**walker, at);
    if (!parent || !*parent) return UiaAnswer::NoAnswer;
    at = **parent;
  }
  return UiaAnswer::NoAnswer;
}

void uia_hit_test_thread(base::Receiver<UiaRequest> requests, std::shared_ptr<UiaWorkerLife> life) {
  const std::uint32_t hr = platform::co_initialize_ex(platform::Apartment::MultiThreaded);
  if (!platform::hr_succeeded(hr)) return;  // the receiver goes: every later probe answers "unknown"
  // When creating the automation object fails, every request is still answered, with NoAnswer.
  auto automation = platform::uia::create_automation();
  for (;;) {
    auto req = requests.recv();
    if (!req) break;
    // Clamped to at least 1, because 0 means idle to uia_sender.
    life->busy_since.store(std::max<std::int64_t>(base::clock::steady_ms(), 1));
    const UiaAnswer answer = automation ? walk_at(*automation, req->x, req->y) : UiaAnswer::NoAnswer;
    life->busy_since.store(0);
    (void)req->reply.try_send(answer);  // the asker may have given up
    // A retired worker finishes the call it was in and then ends.
    if (life->retired.load()) break;
  }
  if (life->counted_stuck.load()) stuck_workers().fetch_sub(1);
  platform::co_uninitialize();
}

// The worker's request sender, starting a fresh worker when there is none or the current one has been in
// one call for longer than kUiaHungMs.
std::optional<base::Sender<UiaRequest>> uia_sender() {
  auto w = uia_workers().lock();
  const std::int64_t since = w->current.life ? w->current.life->busy_since.load() : 0;
  const bool hung = since != 0 && base::clock::elapsed_ms(since, base::clock::steady_ms()) > kUiaHungMs;
  // A worker that is busy but not hung is kept; the one-slot channel then turns a second request
  // away in uia_hit_test.
  if (w->current.requests && !hung) return w->current.requests;
  if (hung) {
    // With too many stuck workers, no new one is started and the probe gets no answer.
    if (stuck_workers().load() >= kMaxStuckUiaWorkers) return std::nullopt;
    if (!w->hang_logged) {
      w->hang_logged = true;
      app::attach_log(fmt::format("warn uia_probe worker_hung ms={} action=restart", kUiaHungMs));
    }
  }
  auto [tx, rx] = base::channel<UiaRequest>(1);
  auto life = std::make_shared<UiaWorkerLife>();
  auto spawned = base::spawn("yib-uia-probe", [rx = std::move(rx), life]() mutable {
    uia_hit_test_thread(std::move(rx), std::move(life));
  });
  // If the spawn fails, the current worker stays in place, hung or not.
  if (!spawned) return std::nullopt;
  // Detached: no one ever joins a worker; each ends when its channel closes or it sees itself
  // retired.
  spawned->detach();
  // The old worker is marked only after its replacement has started.
  if (hung) {
    // The old worker ends once its call returns: its channel loses its last sender here.
    stuck_workers().fetch_add(1);
    w->current.life->counted_stuck.store(true);
    w->current.life->retired.store(true);
  }
  ++w->started;
  w->current = UiaWorker{std::move(tx), std::move(life)};
  return w->current.requests;
}

}  // namespace

std::string_view verdict_word(CursorVerdict v) {
  switch (v) {
    case CursorVerdict::None: return "none";
    case CursorVerdict::Panel: return "panel";
    case CursorVerdict::Interactive: return "interactive";
    case CursorVerdict::Ours: return "ours";
    case CursorVerdict::Other: return "other";
    case CursorVerdict::Desktop: return "desktop";
    case CursorVerdict::Unknown: return "unknown";
  }
  return "unknown";
}

// Replaces all services at once; cursor_probe_services hands out a copy taken under the lock.
void set_cursor_probe_services(CursorProbeServices services) { *probe_services_cell().lock() = std::move(services); }

CursorProbeServices cursor_probe_services() { return *probe_services_cell().lock(); }

bool is_probe_desktop_class(std::string_view c) {
  // The three shell classes must match exactly; the other three match without regard to ASCII
  // case.
  return c == "SHELLDLL_DefView" || c == "Progman" || c == "WorkerW" || ascii_iequals(c, "360DirectUICls") ||
         ascii_iequals(c, "TXMiniSkin") || ascii_iequals(c, "_cls_desk_");
}

bool uia_type_interactive(int t) {
  namespace uia = platform::uia;
  // Only control types from kButton through kAppBar count, minus the five container-like types on
  // the next line.
  if (t < uia::kButton || t > uia::kAppBar) return false;
  return t != uia::kList && t != uia::kStatusBar && t != uia::kGroup && t != uia::kWindow && t != uia::kPane;
}

UiaAnswer uia_hit_test(std::int32_t x, std::int32_t y) {
  auto requests = uia_sender();
  if (!requests) return UiaAnswer::NoAnswer;
  auto [reply_tx, reply_rx] = base::channel<UiaAnswer>(1);
  // A request already waiting in the worker's slot makes try_send fail, and the answer is NoAnswer
  // without any wait.
  if (!requests->try_send(UiaRequest{x, y, std::move(reply_tx)})) return UiaAnswer::NoAnswer;
  // After a timeout the worker's late reply finds no receiver and is dropped by its try_send.
  auto answer = reply_rx.recv_timeout(kUiaWaitMs);
  return answer ? *answer : UiaAnswer::NoAnswer;
}

std::vector<platform::Rect> own_window_rects(std::optional<Hwnd> except) {
  std::vector<platform::Rect> out;
  const std::uint32_t me = platform::process::current_pid();
  platform::enum_windows([&](Hwnd h) {
    if (except && h == *except) return true;
    if (platform::get_window_thread_process_id(h).process_id != me || !platform::is_window_visible(h)) return true;
    auto r = platform::get_window_rect(h);
    // Windows of this process that are hidden, have no rectangle, or have an empty or inverted one
    // are left out.
    if (r && r->left < r->right && r->top < r->bottom) out.push_back(*r);
    return true;
  });
  return out;
}

CursorProbe probe_cursor_target(std::int32_t x, std::int32_t y, std::optional<Hwnd> wallpaper) {
  const Hwnd under = platform::window_from_point({x, y});
  // Our own windows are checked before the window under the point, so a point inside any of them
  // is Panel even when another window lies above it; the right and bottom edges are excluded.
  for (const platform::Rect& r : own_window_rects(wallpaper)) {
    if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) {
      return {"鱼池面板窗口", false, CursorVerdict::Panel};
    }
  }
  if (!under) return {"光标下没有窗口", false, CursorVerdict::None};
  // The class comes from the root ancestor, but the pid from the window under the point; a failed
  // class read leaves an empty string.
  const Hwnd root = platform::get_ancestor(under, platform::kGaRoot);
  const std::string cls = platform::get_class_name(root, 160).value_or(std::string());
  const std::uint32_t pid = platform::get_window_thread_process_id(under).process_id;
  if (cls == kFenceClass) {
    std::optional<std::uint32_t> server;
    // try_lock: while the services are locked elsewhere, the fence check is skipped instead of
    // waited for.
    if (auto attempt = probe_services_cell().try_lock(); attempt.status == base::Mutex<CursorProbeServices>::TryStatus::Acquired) {
      if ((**attempt.guard).corvane_server_pid) server = (**attempt.guard).corvane_server_pid();
    }
    if (server && *server == pid) return {"Corvane 收纳组件", false, CursorVerdict::Interactive};
  }
  // A null or absent wallpaper handle never matches here.
  if (wallpaper && *wallpaper && (*wallpaper == under || *wallpaper == root)) return {"", true, CursorVerdict::Ours};
  const bool desktop_class = is_probe_desktop_class(cls);
  const bool webview_class = one_of(kWebViewClasses, cls);
  // The process question costs a snapshot: ask it only where the answer matters.
  const bool ours = (desktop_class || webview_class) && process_is_ours(pid);
  if (desktop_class) {
    if (ours) return {"", true, CursorVerdict::Ours};
    const Hwnd shell = platform::get_shell_window();
    const std::uint32_t shell_pid = shell ? platform::get_window_thread_process_id(shell).process_id : 0;
    const std::string unknown = fmt::format("桌面区域无法可靠区分，保留原软件点击: root={} pid={}", cls, pid);
    // Only a desktop window owned by the same process as the shell window reaches UI Automation;
    // everything else is Unknown.
    if (shell_pid == 0 || pid == 0 || shell_pid != pid) return {unknown, false, CursorVerdict::Unknown};
    switch (uia_hit_test(x, y)) {
      case UiaAnswer::BareDesktop: return {"", true, CursorVerdict::Desktop};
      case UiaAnswer::Interactive:
        return {"命中桌面图标、整理控件或菜单，点击交给原软件", false, CursorVerdict::Interactive};
      case UiaAnswer::NoAnswer: break;
    }
    return {unknown, false, CursorVerdict::Unknown};
  }
  // A WebView2-class window counts as ours only when its process passed the descent check.
  if (ours && webview_class) return {"", true, CursorVerdict::Ours};
  return {fmt::format("非桌面窗口: root={} pid={}", cls, pid), false, CursorVerdict::Other};
}

void reset_cursor_probe_for_testing() {
  {
    auto w = uia_workers().lock();
    // Retiring the current worker lets it end after its next request; dropping its sender ends it
    // too once its queue is empty.
    if (w->current.life) w->current.life->retired.store(true);
    w->current = UiaWorker{};
    w->started = 0;
    w->hang_logged = false;
  }
  // Clears the poison flag of the workers' mutex, so the next test can lock it.
  uia_workers().clear_poison();
  ours_cache().lock()->clear();
  stuck_workers().store(0);
  *probe_services_cell().lock() = CursorProbeServices{};
}

int uia_workers_started_for_testing() { return uia_workers().lock()->started; }

}  // namespace desktop

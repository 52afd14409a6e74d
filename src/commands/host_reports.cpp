/*
 * Answers the small host reports: the machine id, the attachment re-check, the page's game state,
 * the capability flags, the display topology, a window's instance context, the geometry text and
 * the diagnostics probe. The game state lives in two atomics written by game_state_receipt and
 * read by game_state_report. The topology cache is shared by topology_snapshot,
 * topology_snapshot_of and instance_context_report, so each of them can raise the revision.
 * instance_context_report builds on topology_snapshot and geometry_report. diag_probe_write
 * rewrites an input-control probe, escapes and cuts the line, then appends it to diag.log.
 */
#include "commands/host_reports.h"

#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/attach_log.h"
#include "core/data_dir.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/once.h"
#include "base/text.h"
#include "desktop/reconcile.h"
#include "platform/env.h"
#include "platform/monitor.h"
#include "platform/registry.h"
#include "platform/window.h"
#include "stores/display_layout.h"
#include "stores/displays.h"

namespace commands {
namespace {

// Shared by the capability, topology and instance-context reports, so all three announce the same
// protocol.
constexpr std::int64_t kProtocolVersion = 2;

// ---- game state ----

std::atomic<std::uint8_t> g_game_state{0};
// Stored after the state's exchange and read separately, so a reader can briefly see a new state
// with the previous time.
std::atomic<std::uint64_t> g_game_state_at{0};

// ---- topology cache ----

struct TopologyCache {
  // Guards both members, so the comparison with the previous list and the revision bump happen as
  // one step.
  std::mutex mu;
  std::optional<json::Value> previous;
  std::uint64_t revision = 0;
};
// A function-local static, built once on the first call; C++ makes that first construction
// thread-safe.
TopologyCache& topology_cache() {
  static base::NoDestructor<TopologyCache> cache;
  return *cache;
}

// A member that is an integer within 64 signed bits; a fraction, a text or an absent key is none.
std::optional<std::int64_t> int_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  const json::Number* n = v ? v->as_number() : nullptr;
  return n ? n->as_i64() : std::nullopt;
}

// Exact even where x + width leaves 64 bits.
json::Value wide_integer(__int128 value) {
  const bool negative = value < 0;
  unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(value) : value;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  return json::Value(json::Number{(negative ? "-" : "") + digits});
}

// Null for a non-array or when no display has four integer bounds; displays with partial bounds
// are skipped. Example: {x:-1280,width:1280} and {x:0,width:1920} give left -1280, right 1920,
// width 3200.
json::Value virtual_bounds(const json::Value& displays) {
  const json::Array* list = displays.as_array();
  if (!list) return json::Value();
  bool any = false;
  __int128 left = 0, top = 0, right = 0, bottom = 0;
  for (const json::Value& display : *list) {
    const json::Value* bounds = display.find("boundsPx");
    if (!bounds || !bounds->as_object()) continue;
    const auto x = int_member(*bounds, "x");
    const auto y = int_member(*bounds, "y");
    const auto w = int_member(*bounds, "width");
    const auto h = int_member(*bounds, "height");
    if (!x || !y || !w || !h) continue;
    // Summed in 128 bits, so an x near the 64-bit limit plus its width cannot overflow.
    const __int128 r = static_cast<__int128>(*x) + *w;
    const __int128 b = static_cast<__int128>(*y) + *h;
    if (!any) {
      left = *x, top = *y, right = r, bottom = b;
      any = true;
    } else {
      left = std::min<__int128>(left, *x);
      top = std::min<__int128>(top, *y);
      right = std::max(right, r);
      bottom = std::max(bottom, b);
    }
  }
  if (!any) return json::Value();
  json::Object box;
  box["x"] = wide_integer(left);
  box["y"] = wide_integer(top);
  box["width"] = wide_integer(right - left);
  box["height"] = wide_integer(bottom - top);
  return json::Value(std::move(box));
}

json::Value rect_json(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) {
  json::Object r;
  r["x"] = json::Value::integer(x);
  r["y"] = json::Value::integer(y);
  r["width"] = json::Value::integer(width);
  r["height"] = json::Value::integer(height);
  return json::Value(std::move(r));
}

// The window's client area in screen pixels; null without a window, when it cannot be read or is empty.
json::Value client_rect_on_screen(std::optional<platform::Hwnd> window) {
  if (!window) return json::Value();
  auto client = platform::get_client_rect(*window);
  if (!client) return json::Value();
  // Maps the client origin (0,0) to screen coordinates; the size comes from the client rect read
  // above.
  auto origin = platform::map_window_points(*window, platform::Hwnd{}, {platform::Point{0, 0}});
  if (!origin || origin->empty()) return json::Value();
  if (client->width() <= 0 || client->height() <= 0) return json::Value();
  return rect_json(origin->front().x, origin->front().y, client->width(), client->height());
}

// A probe coordinate as a 32-bit integer; absent, fractional, non-numeric or out of range counts as 0.
std::int32_t probe_coordinate(const json::Value& probe, std::string_view key) {
  const auto v = int_member(probe, key);
  // The range is checked before narrowing; for example 3000000000 is out of range and becomes 0.
  if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) return 0;
  return static_cast<std::int32_t>(*v);
}

// Whether an append failed while writing rather than while opening the file.
bool is_write_failure(const base::fs::IoError& e) {
#if defined(_WIN32)
  // ERROR_HANDLE_DISK_FULL, ERROR_WRITE_FAULT, ERROR_DISK_FULL, ERROR_FILE_TOO_LARGE, ERROR_DISK_QUOTA_EXCEEDED.
  return e.code == 39 || e.code == 29 || e.code == 112 || e.code == 223 || e.code == 1295;
#else
  // A full disk, an I/O error, a too-large file or an exceeded quota count as write failures; any
  // other code is reported as an open failure.
  return e.code == ENOSPC || e.code == EIO || e.code == EFBIG || e.code == EDQUOT;
#endif
}

// An origin and a size in pixels; box_of turns a rect's edges into this form.
struct Box {
  std::int32_t x = 0, y = 0, w = 0, h = 0;
};
Box box_of(const platform::Rect& r) { return Box{r.left, r.top, r.width(), r.height()}; }

}  // namespace

// ---- machine and attachment ----

base::Result<std::string> machine_id_compute() {
  namespace reg = platform::registry;
  auto guid = reg::get_string(reg::Root::LocalMachine, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", 256);
  if (!guid) return base::err(std::string("读不到 MachineGuid"));
  const std::string user = platform::env::get_value("USERNAME").value_or("");
  // The user name joins the guid after "|", so two users on one machine get different ids.
  return "yib-" + base::crypto::sha256_hex(*guid + "|" + user);
}

base::Result<std::string> reconcile_attach_answer(std::optional<platform::Hwnd> window) {
  if (!window) return base::err(std::string("找不到主窗口"));
  // True means the reconcile acted on the window.
  auto acted = desktop::desktop_reconcile(*window);
  if (!acted) return base::err(std::move(acted.error()));
  return std::string(*acted ? "reconciled" : "ok");
}

// ---- game state ----

void game_state_receipt(bool enabled) {
  // 0 stays reserved for "no report yet", so the two answers are 1 and 2.
  const std::uint8_t next = enabled ? 2 : 1;
  // The exchange returns the old state atomically, so only a real change is logged, even when two
  // receipts race.
  const std::uint8_t prev = g_game_state.exchange(next);
  if (prev != next) app::attach_log(fmt::format("game state_receipt prev={} next={}", prev, next));
  g_game_state_at.store(app::unix_seconds());
}

std::string game_state_report() {
  // The doubled braces are fmt's escape for the literal braces of the JSON object.
  return fmt::format("{{\"state\":{},\"at\":{}}}", g_game_state.load(), g_game_state_at.load());
}

void reset_game_state_for_testing() {
  g_game_state.store(0);
  g_game_state_at.store(0);
}

// ---- capabilities, topology, instance context ----

json::Object capabilities_report() {
  json::Object report;
  report["protocolVersion"] = json::Value::integer(kProtocolVersion);
  report["topology"] = true;
  report["instanceContext"] = true;
  report["multiDisplayV2"] = false;
  // Read on every call, so the flag follows the current mode.
  report["scopedSettings"] = stores::multidisplay_enabled();
  report["writerLease"] = false;
  return report;
}

json::Value topology_snapshot() { return topology_snapshot_of(stores::displays_json()); }

json::Value topology_snapshot_of(json::Value displays) {
  std::uint64_t revision = 0;
  {
    TopologyCache& cache = topology_cache();
    std::lock_guard lock(cache.mu);
    // The first call has no previous list and so yields revision 1; an equal list keeps the
    // revision.
    if (!cache.previous || !(*cache.previous == displays)) {
      ++cache.revision;
      cache.previous = displays;
    }
    // Read under the lock, so the revision answered matches the list just compared.
    revision = cache.revision;
  }
  json::Object snapshot;
  snapshot["protocolVersion"] = json::Value::integer(kProtocolVersion);
  snapshot["topologyRevision"] = json::Value::unsigned_integer(revision);
  // Computed before the list is moved into the snapshot.
  snapshot["virtualBoundsPx"] = virtual_bounds(displays);
  snapshot["displays"] = std::move(displays);
  return json::Value(std::move(snapshot));
}

void reset_topology_for_testing() {
  TopologyCache& cache = topology_cache();
  std::lock_guard lock(cache.mu);
  cache.previous.reset();
  cache.revision = 0;
}

json::Object instance_context_report(std::optional<platform::Hwnd> window, std::string_view label) {
  // Like any topology call, this one can raise the shared revision.
  json::Value snapshot = topology_snapshot();
  // The geometry text is parsed back into JSON; if parsing fails, legacyGeometry is null.
  std::optional<json::Value> geometry = json::parse(geometry_report(window));
  auto member = [&snapshot](std::string_view key) {
    const json::Value* v = snapshot.find(key);
    return v ? *v : json::Value();
  };
  json::Object context;
  context["protocolVersion"] = json::Value::integer(kProtocolVersion);
  context["multiDisplayV2"] = false;
  context["instanceId"] = std::string(label);
  context["generation"] = json::Value::integer(1);
  // Only the exact label "wallpaper" gets the legacy-pond role.
  context["role"] = label == "wallpaper" ? "legacy-pond" : "panel";
  context["topologyRevision"] = member("topologyRevision");
  context["displays"] = member("displays");
  context["clientRectPx"] = client_rect_on_screen(window);
  context["legacyGeometry"] = geometry ? std::move(*geometry) : json::Value();
  return context;
}

// ---- geometry ----

std::string geometry_report(std::optional<platform::Hwnd> window) {
  using platform::get_system_metrics;
  const Box v{get_system_metrics(platform::kSmXVirtualScreen), get_system_metrics(platform::kSmYVirtualScreen),
              get_system_metrics(platform::kSmCxVirtualScreen), get_system_metrics(platform::kSmCyVirtualScreen)};
  Box w = v;
  if (window) {
    // The box stays the virtual screen when there is no window or its rect cannot be read.
    if (auto rect = platform::get_window_rect(*window)) w = box_of(*rect);
  }
  Box h = w;
  // This applies only when no single display is selected. With two or more displays, the box
  // becomes the primary display, or the first listed display if none is primary. With one display
  // it stays the window's box.
  if (!stores::display_select().display) {
    const std::vector<stores::DisplayInfo> displays = stores::enumerate_displays();
    if (displays.size() >= 2) {
      const stores::DisplayInfo* main = &displays.front();
      for (const stores::DisplayInfo& d : displays) {
        if (d.primary) {
          main = &d;
          break;
        }
      }
      h = box_of(main->rect);
    }
  }
  Box a = h;
  // Example: a main box {0,0,1920,1080} gives the centre (960,540).
  const platform::Point centre{static_cast<std::int32_t>(h.x + h.w / 2), static_cast<std::int32_t>(h.y + h.h / 2)};
  // The nearest-monitor default still finds a monitor for a centre that lies off every screen.
  if (auto info = platform::get_monitor_info(platform::monitor_from_point(centre, platform::kMonitorDefaultToNearest))) {
    a = box_of(info->work);
  }
  return fmt::format(
      "{{\"vx\":{},\"vy\":{},\"vw\":{},\"vh\":{},\"wx\":{},\"wy\":{},\"ww\":{},\"wh\":{},"
      "\"hx\":{},\"hy\":{},\"hw\":{},\"hh\":{},\"ax\":{},\"ay\":{},\"aw\":{},\"ah\":{}}}",
      v.x, v.y, v.w, v.h, w.x, w.y, w.w, w.h, h.x, h.y, h.w, h.h, a.x, a.y, a.w, a.h);
}

// ---- diagnostics probe ----

namespace {

// One log line from page text: control characters escaped, so a line feed in the text cannot start a line
// of its own, and cut, so one probe cannot fill the file.
std::string diag_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out.push_back(ch);
    }
  }
  if (base::text::count_chars(out) <= kDiagLineMaxChars) return out;
  // It is cut to one character under the limit, so with the "…" the line is exactly
  // kDiagLineMaxChars long.
  return base::text::cut_chars(out, kDiagLineMaxChars - 1) + "\u2026";
}

}  // namespace

base::Result<void> diag_probe_write(const std::filesystem::path& data_folder, std::string_view text,
                                    const PointerCaptureDiag& capture_diag) {
  std::string line(text);
  // Text that is not a JSON object, or has a different probe, is kept exactly as received.
  if (auto value = json::parse(text); value && value->as_object()) {
    const json::Value* probe = value->find("probe");
    if (probe && probe->as_string() && *probe->as_string() == "input-control") {
      const std::int32_t x = probe_coordinate(*value, "screenX");
      const std::int32_t y = probe_coordinate(*value, "screenY");
      (*value->as_object())["nativeCapture"] = capture_diag ? capture_diag(x, y) : json::Value();
      line = json::write_compact(*value);
    }
  }
  auto dir = app::ensure_dir(data_folder);
  if (!dir) return base::err(std::move(dir.error()));
  const std::filesystem::path path = *dir / std::string(kDiagLogFileName);
  std::error_code ec;
  // A size that cannot be read, such as for a missing file, skips the removal. A failed removal is
  // ignored and the append still runs.
  if (const std::uintmax_t size = std::filesystem::file_size(path, ec); !ec && size > kDiagLogMaxBytes) {
    (void)base::fs::remove_file(path);
  }
  // Escaping runs after the rewrite, so nativeCapture is escaped too; the added line feed is the
  // line's only real break.
  line = diag_line(line) + '\n';
  if (auto appended = base::fs::append_file(path, line); !appended) {
    const char* what = is_write_failure(appended.error()) ? "写 diag.log 失败: " : "开 diag.log 失败: ";
    return base::err(what + appended.error().text());
  }
  return {};
}

}  // namespace commands

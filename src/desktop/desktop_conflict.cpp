/*
 * Identifies the process behind a desktop conflict, keeps a bounded store of conflict records for
 * this run, shows at most one notice per process, and runs a watcher that turns click reports into
 * evidence. process_identity reads the image path, creation time and version resource, and falls
 * back to the name in a process snapshot. record_desktop_conflict builds a size-bounded record
 * with conflict_record, stores it under the store's lock, logs it and, when the (pid, creation
 * time, lower-case name) key is new, shows the notice on a thread of its own. report_desktop_click
 * starts the watcher thread once and hands it reports through a bounded channel; the watcher runs
 * each report through conflict_watch_step and records an InputOwnershipUnknown conflict when the
 * pattern completes.
 */
#include "desktop/desktop_conflict.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <deque>
#include <set>
#include <tuple>

#include "base/channel.h"
#include "base/mutex.h"
#include "base/once.h"
#include "base/text.h"
#include "base/thread.h"
#include "core/attach_log.h"
#include "core/info_dialog.h"
#include "core/ui_lang.h"
#include "platform/desktop_process.h"
#include "platform/dialog.h"
#include "platform/shell.h"
#include "platform/window.h"

namespace desktop {

namespace dp = platform::desktop_process;

namespace {

// The version resource is read only when its reported size is above zero and at most this cap
// (0x100000 bytes, 1 MiB).
constexpr std::uint32_t kMaxVersionInfoBytes = 0x100000;
// clean_product_name keeps at most this many UTF-16 units of a ProductName.
constexpr std::size_t kMaxProductUnits = 256;
// A press more than 10 s after the previous press, or more than 20 s after the streak began,
// starts a new streak instead of extending it.
constexpr std::int64_t kStreakGapMs = 10'000;
constexpr std::int64_t kStreakSpanMs = 20'000;
// The pattern needs all three of these: at least 6 presses, 3 distinct spots, and at least 5 s
// from the streak's first press to the current one.
constexpr std::int64_t kPatternMinMs = 5'000;
constexpr std::uint8_t kPatternMinCount = 6;
constexpr std::size_t kPatternSpots = 3;
// Two spots count as distinct only when they differ by at least 48 px on x or on y; a press within
// 47 px on both axes of a kept spot adds no spot.
constexpr std::int32_t kSpotDistancePx = 48;

using SeenKey = std::tuple<std::uint32_t, std::uint64_t, std::string>;

// records keeps the newest kMaxConflictRecords records in arrival order; seen holds the keys of
// processes that have already been given a notice.
struct Store {
  std::deque<json::Value> records;
  std::set<SeenKey> seen;
};

// Built on first use and shared by every thread that records or reads conflicts.
base::Mutex<Store>& store() {
  static base::NoDestructor<base::Mutex<Store>> s;
  return *s;
}

// Returns the text after the last backslash or slash, or the whole path when there is none; a path
// ending in a separator gives "", which process_identity treats as having no name.
std::string file_name_of(std::string_view path) {
  const auto cut = path.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// Little-endian reads with no bounds check: callers make sure at + 1 (at + 3 for le32) lies inside
// the buffer.
std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(le16(b, at)) | (static_cast<std::uint32_t>(le16(b, at + 2)) << 16);
}

std::optional<std::string> fixed_version(const std::vector<std::uint8_t>& block) {
  auto fixed = dp::ver_query_value(block, "\\");
  if (!fixed || fixed->size() < sizeof(dp::FixedFileInfo)) return std::nullopt;
  if (le32(*fixed, 0) != dp::kFixedFileInfoSignature) return std::nullopt;
  const std::uint32_t ms = le32(*fixed, 8), ls = le32(*fixed, 12);
  return fmt::format("{}.{}.{}.{}", ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF);
}

// Uses the first translation entry: its language and code page, each printed as four hex digits,
// form the StringFileInfo path, e.g. 0x0409 and 0x04b0 give
// "\\StringFileInfo\\040904b0\\ProductName". Fewer than 4 bytes of translation means no product
// name.
std::optional<std::string> product_name(const std::vector<std::uint8_t>& block) {
  auto translation = dp::ver_query_value(block, "\\VarFileInfo\\Translation");
  if (!translation || translation->size() < 4) return std::nullopt;
  const std::string sub = fmt::format("\\StringFileInfo\\{:04x}{:04x}\\ProductName", le16(*translation, 0),
                                      le16(*translation, 2));
  auto bytes = dp::ver_query_value(block, sub);
  if (!bytes) return std::nullopt;
  std::u16string units;
  // Byte pairs become UTF-16 units; an odd trailing byte is dropped.
  for (std::size_t i = 0; i + 1 < bytes->size(); i += 2) units.push_back(static_cast<char16_t>(le16(*bytes, i)));
  return clean_product_name(units);
}

// The image's version resource: the fixed file version and the product name, each when readable.
void read_version_resource(const std::string& path, ProcessIdentity& out) {
  // A size of 0 covers both an image with no version resource and one that cannot be read.
  const std::uint32_t size = dp::file_version_info_size(path);
  if (size == 0 || size > kMaxVersionInfoBytes) return;
  auto block = dp::file_version_info(path, size);
  if (!block) return;
  // Version and product are read independently, so either can stay nullopt while the other is set.
  out.version = fixed_version(*block);
  out.product = product_name(*block);
}

// A text another program supplied, cut to the record's bound at a character boundary.
std::string bounded_text(std::string_view text) {
  // Repairs invalid UTF-8 first, so the cut below works on valid sequences.
  std::string valid = base::text::utf8_lossy(text);
  if (valid.size() <= kMaxRecordTextBytes) return valid;
  // Moves the cut back past continuation bytes (10xxxxxx) so the text ends on a character's first
  // byte: if byte 256 falls inside a 3-byte character, the whole character is dropped.
  std::size_t end = kMaxRecordTextBytes;
  while (end > 0 && (static_cast<unsigned char>(valid[end]) & 0xC0) == 0x80) --end;
  valid.resize(end);
  return valid;
}

// Recurses through arrays and objects and bounds every string, object keys included; numbers,
// booleans and null come back as they are.
json::Value bounded_value(const json::Value& v) {
  if (const std::string* s = v.as_string()) return json::Value(bounded_text(*s));
  if (const json::Array* a = v.as_array()) {
    json::Array out;
    for (const json::Value& e : *a) out.push_back(bounded_value(e));
    return json::Value(std::move(out));
  }
  if (const json::Object* o = v.as_object()) {
    json::Object out;
    for (const auto& [k, e] : *o) out.emplace(bounded_text(k), bounded_value(e));
    return json::Value(std::move(out));
  }
  return v;
}

// A missing text becomes JSON null in the record.
json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(bounded_text(*text)) : json::Value();
}

// The name a notice shows for the program.
std::string covering_shown_name(const ProcessIdentity& id) {
  std::string shown = id.product && *id.product != id.name ? fmt::format("{}（{}）", *id.product, id.name) : id.name;
  if (id.version) shown = fmt::format("{}，版本 {}", shown, *id.version);
  return shown;
}

// The product name when it holds any non-blank text, else the image's file name.
std::string input_shown_name(const ProcessIdentity& id) {
  if (id.product && !base::text::trim_ws(*id.product).empty()) return *id.product;
  return id.name;
}

// ---- the watcher's thread ----

struct WatcherCell {
  // started guards the one-time creation of the channel and the thread; sender is set only inside
  // that call.
  std::once_flag started;
  std::optional<base::Sender<DesktopClickReport>> sender;
};

WatcherCell& watcher_cell() {
  static base::NoDestructor<WatcherCell> c;
  return *c;
}

// Runs until recv returns nothing. The watch state lives only on this thread, so it needs no lock.
void desktop_conflict_watcher(base::Receiver<DesktopClickReport> rx) {
  ConflictWatchState state;
  for (;;) {
    auto report = rx.recv();
    if (!report) return;
    auto evidence = conflict_watch_step(state, *report);
    if (!evidence) continue;
    // Without an identity the window stays marked as reported: the pattern is not evaluated again for it.
    if (auto identity = process_identity(report->pid)) {
      record_desktop_conflict(ConflictKind::InputOwnershipUnknown, *identity, std::move(*evidence));
    }
  }
}

// call_once makes concurrent first reports create a single channel and a single watcher thread.
void start_conflict_watcher() {
  WatcherCell& c = watcher_cell();
  std::call_once(c.started, [&] {
    auto [tx, rx] = base::channel<DesktopClickReport>(kClickReportCapacity);
    c.sender = std::move(tx);
    base::spawn_detached("yib-desktop-conflict",
                         [rx = std::move(rx)]() mutable { desktop_conflict_watcher(std::move(rx)); });
  });
}

// With a spot at (100,100), a press at (130,160) is within 48 px on x but 60 px away on y, so it
// counts as far.
bool is_far_from_all(const ClickStreak& s, std::int32_t x, std::int32_t y) {
  for (const auto& [sx, sy] : s.spots) {
    if (std::abs(static_cast<std::int64_t>(sx) - x) < kSpotDistancePx &&
        std::abs(static_cast<std::int64_t>(sy) - y) < kSpotDistancePx) {
      return false;
    }
  }
  return true;
}

// A timestamp earlier than the last one counts as a gap of 0, so out-of-order reports extend a
// streak rather than breaking it.
std::int64_t non_negative(std::int64_t d) { return d < 0 ? 0 : d; }

}  // namespace

// ---- process identity ----

std::optional<std::string> clean_product_name(std::u16string_view units) {
  // The cut to 256 units comes before the NULs are trimmed, so NULs count toward the limit.
  units = units.substr(0, std::min(units.size(), kMaxProductUnits));
  while (!units.empty() && units.front() == u'\0') units.remove_prefix(1);
  while (!units.empty() && units.back() == u'\0') units.remove_suffix(1);
  std::u16string kept;
  for (char16_t u : units) {
    // Drops C0 controls and 127 to 159 (DEL and the C1 range) anywhere in the text, not only at
    // the ends.
    if (u < 32 || (u >= 127 && u <= 159)) continue;
    kept.push_back(u);
  }
  std::string text = base::text::utf16_to_utf8_lossy(kept);
  // The blank test trims, but the text is returned untrimmed.
  if (base::text::trim_ws(text).empty()) return std::nullopt;
  return text;
}

// The creation time is part of the seen key, so a reused pid with a different creation time counts
// as a new process; it stays 0 when it cannot be read.
std::optional<ProcessIdentity> process_identity(std::uint32_t pid) {
  ProcessIdentity id;
  id.pid = pid;
  auto path = dp::image_path(pid);
  id.created = dp::creation_filetime(pid).value_or(0);
  if (path) {
    if (std::string name = file_name_of(*path); !name.empty()) {
      id.name = std::move(name);
      read_version_resource(*path, id);
      return id;
    }
  }
  // Fallback when the image path is unreadable or has no file name: a snapshot name only, with no
  // version or product.
  const auto names = process_names_by_pid();
  const auto found = names.find(pid);
  if (found == names.end()) return std::nullopt;
  id.name = found->second;
  return id;
}

// insert_or_assign means a pid listed twice keeps its later entry.
std::map<std::uint32_t, std::string> process_names_by_pid() {
  std::map<std::uint32_t, std::string> out;
  auto snapshot = dp::snapshot();
  if (!snapshot) return out;
  for (auto& entry : *snapshot) out.insert_or_assign(entry.pid, std::move(entry.exe));
  return out;
}

// Matching uses ASCII lower case only, so non-ASCII letters must match exactly.
bool is_known_desktop_organizer(std::string_view name) {
  const std::string lower = base::text::ascii_lower(name);
  if (lower == "coodesker-x64.exe") return true;
  std::string_view stem = lower;
  if (stem.ends_with(".exe")) stem.remove_suffix(4);
  static constexpr std::array<std::string_view, 6> kKnown = {"deskgo",         "deskgo64",        "desktopmgr",
                                                             "desktopmgr64",   "360desktoplite",  "360desktoplite64"};
  for (std::string_view k : kKnown) {
    if (stem == k) return true;
  }
  return false;
}

// ---- conflict records ----

std::string_view conflict_kind_name(ConflictKind kind) {
  // Any kind other than CoveringDesktop maps to "input_ownership_unknown".
  return kind == ConflictKind::CoveringDesktop ? "covering_desktop" : "input_ownership_unknown";
}

// Strings are bounded first and the compact JSON is measured afterwards; if it is still longer
// than kMaxEvidenceBytes, the whole evidence becomes {"truncated": true}.
json::Value conflict_record(ConflictKind kind, const ProcessIdentity& identity, const json::Value& evidence) {
  json::Value bounded = bounded_value(evidence);
  if (json::write_compact(bounded).size() > kMaxEvidenceBytes) bounded = json::Object{{"truncated", json::Value(true)}};
  json::Object record;
  record["evidence"] = std::move(bounded);
  record["kind"] = json::Value(conflict_kind_name(kind));
  record["pid"] = json::Value::unsigned_integer(identity.pid);
  record["process"] = json::Value(bounded_text(identity.name));
  record["product"] = text_or_null(identity.product);
  record["version"] = text_or_null(identity.version);
  return json::Value(std::move(record));
}

// The record is built before the lock is taken, so the lock covers only the deque and set updates.
void record_desktop_conflict(ConflictKind kind, const ProcessIdentity& identity, json::Value evidence) {
  json::Value record = conflict_record(kind, identity, evidence);
  bool is_new = false;
  {
    auto g = store().lock();
    // With a poisoned lock nothing is stored and is_new stays false: the conflict is still logged,
    // but no notice is shown.
    if (!g.poisoned()) {
      while (g->records.size() >= kMaxConflictRecords) g->records.pop_front();
      g->records.push_back(record);
      // Once 64 keys are held the set is emptied entirely, so a process already noticed may get a
      // second notice after 64 others have been seen.
      if (g->seen.size() > kMaxSeenProcesses - 1) g->seen.clear();
      // emplace reports false for a key already present, which suppresses a repeated notice.
      is_new = g->seen.emplace(identity.pid, identity.created, base::text::ascii_lower(identity.name)).second;
    }
  }
  // Logged outside the lock, as the header requires.
  app::attach_log("desktop-conflict evidence=" + json::write_compact(record));
  if (!is_new) return;
  // The language is read now, when the notice is built, not when it is shown.
  ConflictNotice notice = build_conflict_notice(kind, identity, app::ui_lang_is_zh());
  // A notice that cannot get a thread is dropped: the record and its log line stay for support.
  base::spawn_detached("yib-conflict-notice", [notice = std::move(notice)] { conflict_notice_thread(notice); });
}

// Copies the records while holding the lock; their order is oldest first because records are
// appended at the back and evicted from the front.
json::Value conflict_records_json() {
  json::Array out;
  auto g = store().lock();
  if (g.poisoned()) return json::Value(std::move(out));
  for (const json::Value& r : g->records) out.push_back(r);
  return json::Value(std::move(out));
}

// ---- the notice ----

ConflictNotice build_conflict_notice(ConflictKind kind, const ProcessIdentity& identity, bool zh) {
  // A covering notice is a plain information box; every other kind falls through to the input
  // notice with the download offer.
  ConflictNotice n;
  if (kind == ConflictKind::CoveringDesktop) {
    const std::string shown = covering_shown_name(identity);
    n.title = zh ? "壁纸显示可能受影响" : "Wallpaper display may be affected";
    n.text = zh ? "检测到 " + shown +
                      " 的桌面窗口持续覆盖鱼池区域，当前无法安全调整层级，可能影响壁纸显示。\n\n"
                      "若鱼池显示正常，可忽略本提示。若不可见，请检查该软件的壁纸或桌面整理设置，或暂时退出它进行对照。\n\n"
                      "相关软件和窗口信息已记录，可在Quillmere设置中“导出排障日志”。"
                : "A desktop window from " + shown +
                      " persistently covers the pond area and could not be safely reordered. If the wallpaper "
                      "displays normally, ignore this notice. Otherwise check that app's wallpaper/desktop settings "
                      "or temporarily quit it to compare. Source details have been recorded; export the diagnostic "
                      "log in Quillmere settings.";
    return n;
  }
  const std::string shown = input_shown_name(identity);
  // The page address goes at the end of the text so the user sees what Yes opens.
  const std::string url(kCorvaneDownloadUrl);
  n.title = zh ? "桌面点击提示" : "Desktop click notice";
  n.text = zh ? "当前为“仅空白处响应”，" + shown +
                    "使部分桌面交互无法响应。\n\n可在“设置 → 鱼池 → 投食 → 桌面点击”切换为“全部响应”；"
                    "图标和收纳框上的点击也会响应壁纸交互。\n\n如需保持“仅空白处响应”，请退出" +
                    shown + "后重试，或改用兼容的 Corvane。\n\n是否打开 Corvane 官方安装包下载地址？\n" + url
              : "Empty desktop only is selected. " + shown +
                    " prevents some desktop interactions from responding.\n\nIn Settings → Pond → Feeding → Desktop "
                    "clicks, select All desktop clicks. Clicking icons and organizer panels will also interact with "
                    "the wallpaper.\n\nTo keep Empty desktop only, Quit " +
                    shown + " and try again, or use the compatible Corvane.\n\nOpen the official Corvane installer "
                            "download URL?\n" + url;
  // This flag makes conflict_notice_thread ask Yes or No instead of showing a plain box.
  n.offer_download = true;
  return n;
}

// Blocks until the user closes the box, which is why callers run it on a thread of its own.
void conflict_notice_thread(const ConflictNotice& notice) {
  if (!notice.offer_download) {
    app::info_dialog(notice.title, notice.text);
    return;
  }
  app::attach_log("desktop-conflict input_notice shown");
  // The second button, No, is the default, so pressing Enter does not open the page.
  auto answer = platform::message_box({}, notice.text, notice.title,
                                      platform::kMbYesNo | platform::kMbIconInformation | platform::kMbDefButton2 |
                                          platform::kMbTopmost | platform::kMbSetForeground);
  // A failed box or any answer other than Yes ends here without opening anything.
  if (!answer || *answer != platform::kIdYes) return;
  // ShellExecute reports failure as a value of 32 or below.
  if (platform::shell_execute_open({}, kCorvaneDownloadUrl) <= 32) {
    app::attach_log("desktop-conflict download_url open_failed");
  }
}

// ---- the watcher ----

std::optional<json::Value> conflict_watch_step(ConflictWatchState& state, const DesktopClickReport& r) {
  // A report whose window no longer belongs to the reported pid is dropped, so a reused handle
  // never feeds another process's streak.
  if (platform::get_window_thread_process_id(r.hwnd).process_id != r.pid) return std::nullopt;
  auto it = state.streaks.find(r.pid);
  if (it == state.streaks.end()) {
    // At 64 watched processes, entries whose window no longer exists are pruned; if the map is
    // still full, the new process is ignored for this report.
    if (state.streaks.size() >= kMaxWatchedProcesses) {
      std::erase_if(state.streaks, [](const auto& e) { return !platform::is_window(e.second.window); });
      if (state.streaks.size() >= kMaxWatchedProcesses) return std::nullopt;
    }
    it = state.streaks.emplace(r.pid, ClickStreak{}).first;
  }
  ClickStreak& s = it->second;
  // A different window of the same process resets the whole streak, the reported flag included, so
  // a new window can be reported again. The same window, once reported, is ignored.
  if (s.window != r.hwnd) {
    s = ClickStreak{};
    s.window = r.hwnd;
  } else if (s.reported) {
    return std::nullopt;
  }
  // A classified press breaks the streak: the count and spots are cleared, but the window and
  // reported flag stay.
  if (!r.unclassified) {
    s.streak_start_ms.reset();
    s.count = 0;
    s.spots.clear();
    return std::nullopt;
  }
  // Presses at 0, 1, 2, 3, 4 and 5 s at three distinct spots: each is within 10 s of the previous
  // and 20 s of the start, so at the sixth the count is 6, there are 3 spots, and 5000 − 0 ≥ 5000
  // ms completes the pattern.
  if (s.streak_start_ms && non_negative(r.t_ms - s.last_ms) <= kStreakGapMs &&
      non_negative(r.t_ms - *s.streak_start_ms) <= kStreakSpanMs) {
    // The count saturates at 255 instead of wrapping to 0.
    if (s.count < 255) ++s.count;
    s.last_ms = r.t_ms;
    // Only the first three distinct spots are kept.
    if (s.spots.size() < kPatternSpots && is_far_from_all(s, r.x, r.y)) s.spots.emplace_back(r.x, r.y);
  } else {
    s.streak_start_ms = r.t_ms;
    s.last_ms = r.t_ms;
    s.count = 1;
    s.spots = {{r.x, r.y}};
  }
  if (s.count < kPatternMinCount || s.spots.size() < kPatternSpots || r.t_ms - *s.streak_start_ms < kPatternMinMs) {
    return std::nullopt;
  }
  // Marks the window as reported, so it yields evidence once until its process reports a different
  // window.
  s.reported = true;
  json::Object evidence;
  evidence["criterion"] = json::Value("six_unknown_clicks_at_three_locations_over_five_seconds");
  evidence["last_point_px"] = json::Array{json::Value::integer(r.x), json::Value::integer(r.y)};
  evidence["root_class"] = json::Value(r.root_class);
  evidence["window_class"] = json::Value(r.window_class);
  return json::Value(std::move(evidence));
}

// Starts the watcher at first use; try_send drops the report when 16 are already queued, and that
// result is ignored.
void report_desktop_click(DesktopClickReport report) {
  start_conflict_watcher();
  WatcherCell& c = watcher_cell();
  if (c.sender) (void)c.sender->try_send(std::move(report));
}

// The poison is cleared before locking so the guard is usable even after a failed holder.
void reset_conflicts_for_testing() {
  store().clear_poison();
  auto g = store().lock();
  g->records.clear();
  g->seen.clear();
}

}  // namespace desktop

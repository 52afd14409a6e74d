// Desktop conflicts with other programs: who owns a window that covers the pond or swallows the desktop's
// clicks (the process identity with its version resource), the store of the last conflicts of this run for
// the troubleshooting export, the one notice per process, and the watcher that looks for a sustained
// pattern of unexplained presses on another program's desktop-layer window.
//
// Threads: record_desktop_conflict runs on the watchdog's thread or on the conflict watcher's; the store's
// lock is held only to update it, never while logging or showing a notice. Each notice runs on a
// short-lived thread of its own, so a message box never blocks its caller.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "platform/types.h"

namespace desktop {

// ---- process identity ----

struct ProcessIdentity {
  std::string name;                    // the image's file name, ".exe" included
  std::optional<std::string> product;  // ProductName of the image's version resource
  std::optional<std::string> version;  // the fixed file version "a.b.c.d"
  std::uint64_t created = 0;           // creation time as a FILETIME, 0 when unknown
  std::uint32_t pid = 0;
};

// The identity of a process of the desktop: its image path, creation time and version resource; without a
// readable image path, the name of the process snapshot and nothing else. nullopt when neither is there.
std::optional<ProcessIdentity> process_identity(std::uint32_t pid);

// A ProductName as VerQueryValueW gives it (UTF-16 units, NUL included): at most 256 units, NULs at both
// ends dropped, control characters (below 32 and 127 to 159) removed; nullopt when nothing but blanks is
// left.
std::optional<std::string> clean_product_name(std::u16string_view units);

// Process id to executable file name, from a Toolhelp process snapshot (a pid met twice keeps its last
// name); empty when the snapshot fails.
std::map<std::uint32_t, std::string> process_names_by_pid();
// Whether the executable is one of the desktop organizers known to put their own layer over the desktop
// (ASCII case ignored; ".exe" optional, except for "coodesker-x64.exe", which matches only with it).
bool is_known_desktop_organizer(std::string_view process_name);

// ---- conflict records ----

enum class ConflictKind : std::uint8_t {
  CoveringDesktop,        // "covering_desktop": a window keeps covering the pond after safe reorders
  InputOwnershipUnknown,  // "input_ownership_unknown": a program keeps swallowing the desktop's clicks
};
std::string_view conflict_kind_name(ConflictKind kind);

inline constexpr std::size_t kMaxConflictRecords = 8;
inline constexpr std::size_t kMaxSeenProcesses = 64;
// Texts that other programs supply (names, product, the classes in the evidence) are cut to this many
// bytes in a record, and an evidence value whose compact form is longer than kMaxEvidenceBytes is replaced
// by {"truncated": true}: a record has a bounded size whatever a program puts in its resources.
inline constexpr std::size_t kMaxRecordTextBytes = 256;
inline constexpr std::size_t kMaxEvidenceBytes = 2048;

// The record {evidence, kind, pid, process, product, version} of a conflict, with the bounds above.
json::Value conflict_record(ConflictKind kind, const ProcessIdentity& identity, const json::Value& evidence);

// Stores the record (the last 8 are kept), logs "desktop-conflict evidence=<record>", and, the first time
// the process (pid, creation time, lower-case name) is seen, shows a notice in the UI language on a thread
// of its own. Never waits for the user.
void record_desktop_conflict(ConflictKind kind, const ProcessIdentity& identity, json::Value evidence);

// The records of this run as a JSON array, oldest first; an empty array when an earlier holder of the
// store's lock failed while holding it.
json::Value conflict_records_json();

// ---- the notice ----

// The outside organizer's installer page, offered by the input-ownership notice.
inline constexpr std::string_view kCorvaneDownloadUrl = "https://corvane.app/download";

struct ConflictNotice {
  std::string title;
  std::string text;
  bool offer_download = false;
};
ConflictNotice build_conflict_notice(ConflictKind kind, const ProcessIdentity& identity, bool zh);

// Shows the notice and returns once the user has closed it: a plain notice through the information box;
// one with the offer asks Yes or No and opens the installer page on Yes.
void conflict_notice_thread(const ConflictNotice& notice);

// ---- the desktop-conflict watcher ----

// What the mouse pump reports of a press on a desktop-like window of another process.
struct DesktopClickReport {
  std::string window_class;
  std::string root_class;
  std::int64_t t_ms = 0;  // steady clock
  platform::Hwnd hwnd;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t pid = 0;
  bool unclassified = false;  // the cursor probe answered "unknown"
};

// The watcher's record of one process.
struct ClickStreak {
  platform::Hwnd window;
  std::optional<std::int64_t> streak_start_ms;
  std::int64_t last_ms = 0;
  std::vector<std::pair<std::int32_t, std::int32_t>> spots;  // at most 3
  std::uint8_t count = 0;                                     // saturates at 255
  bool reported = false;
};

inline constexpr std::size_t kMaxWatchedProcesses = 64;
inline constexpr std::size_t kClickReportCapacity = 16;

struct ConflictWatchState {
  std::map<std::uint32_t, ClickStreak> streaks;  // by process id
};

// One report through the watcher's rules: the evidence object when this press completed the pattern (six
// unclassified presses at three spots at least 48 px apart over at least five seconds on one window), else
// nullopt. The window must still belong to the reported process.
std::optional<json::Value> conflict_watch_step(ConflictWatchState& state, const DesktopClickReport& report);

// Hands a report to the watcher without waiting (started at the first report); dropped when its channel is
// full. Called by the mouse pump.
void report_desktop_click(DesktopClickReport report);

// ---- tests ----

// Empties the store and the seen set and clears a poisoned lock.
void reset_conflicts_for_testing();

}  // namespace desktop

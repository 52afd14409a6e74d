// The command relay: the panels write game commands (buy a rod, sell the basket ...) to their local storage
// under "yib.cmd.v1"; a self-hosted pond shares no local storage with them, so a poller looks at the key in
// every framework window and the command `yib_cmd_relay` stamps each new value and writes it into the pond
// page's local storage: the game-lease holder's page for game commands in multi-display mode, the main
// host's page for everything else.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/framework.h"

namespace commands {

inline constexpr std::string_view kCmdRelayKey = "yib.cmd.v1";
inline constexpr std::int64_t kCmdRelayPollMs = 400;

// What the relay takes from the shell.
struct CmdRelayServices {
  // Whether the self-hosted wallpaper host is the wallpaper (until then nothing is polled or relayed).
  std::function<bool()> host_active;
  // The page script that writes a local-storage entry and dispatches its 'storage' event.
  std::function<std::string(std::string_view key, std::string_view value, bool force)> local_storage_set_script;
};
void set_cmd_relay_services(CmdRelayServices services);
CmdRelayServices cmd_relay_services();

// The script the poller evaluates in each framework window: it reads "yib.cmd.v1" and, when the value
// differs from the last one this document saw (`__yibCmdRelayLast`), calls `yib_cmd_relay` with it. A
// value present at the document's first poll, an empty or missing one too, is only remembered; an empty
// value is remembered but never relayed. Yields 0 (nothing new), 1 (relayed),
// -1 (no framework page API in the page) or -2 (the page threw).
std::string cmd_relay_poll_script();

// One round of the poller: while the host is active, evaluates the poll script (without waiting) in each
// of editor, settings, notes, organizer, organizer-desktop and main that exists. False while the host is
// not active (nothing evaluated).
bool cmd_relay_poll_round(const platform::framework::App& app);

// The poller's thread body, for the life of the process: one round every 400 ms, except while every polled
// page that exists is watched (its web view reports each change of its local storage and each new
// document): then a round runs when a page writes "yib.cmd.v1" or starts a document, and the thread sleeps
// in between.
[[noreturn]] void cmd_relay_poll_thread(platform::framework::App app);

// The command `yib_cmd_relay` (`json`): relays one value to the pond page, answering nothing. The same
// text as the last relay is dropped; objects get (or replace) the member `n`, null becomes {"n":n}, other
// values (text that is not JSON, arrays, numbers, strings, booleans) go on unchanged. `n` is the wall
// clock in Unix milliseconds but always above the last `n` given, so it rises even when the clock steps
// back. Relays are delivered in the order of their `n`. Logs "cmd_relay pushed_to_wallpaper <start of
// the value>" (redacted, escaped, at most 80 bytes) or "cmd_relay game_unavailable <why>".
void yib_cmd_relay(std::string_view json_text);

// The stamped text of a value (see yib_cmd_relay), for its callers and tests.
std::string stamp_relayed_command(std::string_view json_text, std::uint64_t n);

// Whether a command name is one of the eight game commands that go to the game-lease holder.
bool is_game_command(std::string_view name);

// Forgets the last relayed text and the last `n`. Tests only.
void reset_cmd_relay_for_testing();

}  // namespace commands

// The program's composition root: every layer takes what it needs of its neighbours through a small
// services record (or hook table), and this is the one place that fills them all. The entry installs the
// stored ones first thing in every run mode, whether or not the profile folder resolves; the records a
// caller passes by value (set-up's, the framework command handler's, the entry's own, the troubleshooting
// export's sources) are built here too. Nothing here has behaviour of its own beyond adapting one layer's
// call to another's.
//
// A slot left empty in the real program is a defect unless its operation is not built yet: those slots are
// listed in wiring.cpp (kSlotsNotBuiltYet), and the wiring test holds the program to that list.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/entry.h"
#include "app/setup.h"
#include "commands/invoke.h"
#include "platform/types.h"
#include "update/diagnostics_export.h"

namespace app {

// How long a teardown waits for a desktop repair that is still running before it parks the window anyway:
// the slowest attach (four 1 s requests to the shell, three 250 ms pauses, the 120 ms settle) with room.
inline constexpr std::int64_t kTeardownReconcileWaitMs = 5'000;

// Installs every stored services record and hook of every layer: the host layer's services, page hooks,
// web-view services and bridge hooks, the role choice's sources, the page bridge's services, the desktop
// layer's and the watchdog's services, the teardown's, the tray's and the update check's services, the UI
// language's settings provider and the relays' host-active source. Operations that need the framework's
// application look it up when they run, so the whole set can be installed before the framework starts.
// Calling it again replaces everything with the same.
void install_layer_services();

// The services of a real set-up: every operation whose layer is built.
SetupServices default_setup_services();
// The services of the framework windows' command handler.
commands::InvokeServices default_invoke_services();
// The sources of the troubleshooting export.
update::ExportSources default_export_sources();
// The host step's services of a real run.
HostStepServices default_host_step_services();
// The entry's services of a real run: install_layer_services, the host step's defaults, and the
// organizer's restore, recovery report and restore at start.
EntryServices default_entry_services();

// Queues `work` for the thread that owns `window`: a host window's own host thread (as a host task), a
// framework window's main thread. False when neither owns it or its thread cannot take work now.
bool post_to_window_thread(platform::Hwnd window, std::function<void()> work);

// The desktop reconcile lock for the teardown, as an opaque token (null: went on without it).
std::shared_ptr<void> hold_reconcile_lock_for_teardown();

// ---- the wiring's own check ----

// One slot of a services record, named "<Record>.<member>" ("BridgeServices.host_ops.machine_id").
struct WiredSlot {
  std::string name;
  bool filled = false;
};

// Every slot of every record the program runs with, as installed now (the stored records) or as built
// for a real run (the records passed by value). The shell's callback table is listed once set-up
// registered it.
std::vector<WiredSlot> wired_slots();

// The slots whose operations are not built yet: the one list of slots a real run leaves empty.
std::span<const std::string_view> slots_not_built_yet();

}  // namespace app

// The console follows the program's self-restart.
//
// The program restarts itself by starting its own executable again with its arguments: here that executable
// is the console. Before the program starts, the console names a handover file in its environment, which
// the successor inherits. When the program ends after logging its respawn, the console writes its session
// there (console options, the monitors, the clock, the log lines not yet read), answers the request in
// flight with {"op":"restart","ok":true,"code":N} and ends. The successor finds the variable, takes every
// argument as the program's, waits for the predecessor to be gone (so that only one process reads the
// requests), picks the session up and starts the program at once; the requests that follow reach it.
// After "hold_successor" it does not start the program: it answers {"op":"held","ok":true} first and waits
// for "start", so a test can act in the moment between the two processes.
//
// Not carried over: held message boxes, scripted elevation answers, other programs' windows, page hooks.
// The registry hive is: both processes share the simulation's folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "console.h"

namespace simctl {

// "<predecessor pid>:<answer descriptor>:<handover file>".
inline constexpr std::string_view kHandoverVariable = "YIB_SIMCTL_HANDOVER";

// Names this process's handover file and its answer stream (a descriptor the successor inherits; standard
// output is the program's) in the environment the program's successor will inherit.
void arm_handover(int answer_fd);

// Writes the session for the successor; false when it could not be written (the session then just ends).
bool write_handover(Console& console);

// In a successor (the variable is set): the predecessor's session with `program_args` as the program's
// arguments, once the predecessor is gone. nullopt when this process is no successor. Waits as long as the
// predecessor lives, then at most a few seconds for its file.
std::optional<base::Result<Options>> take_handover(std::vector<std::string> program_args);

}  // namespace simctl

// Control of simulated UI Automation, for tests and tools: the element chain at each point, failures at
// any step, and the time each call takes. Only tests and tools include this header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"
#include "platform/uia.h"

namespace platform::sim {

// One element of a chain, with failures of the calls made on it (0: the call succeeds).
struct UiaNode {
  int control_type = uia::kPane;
  std::string class_name;
  std::uint32_t control_type_fails = 0;  // CurrentControlType fails with this HRESULT
  std::uint32_t class_name_fails = 0;    // CurrentClassName fails with this HRESULT
  std::uint32_t parent_fails = 0;        // GetParentElement on this element fails with this HRESULT
};

// The chain ElementFromPoint finds at points inside `area`: the element itself first, then its ancestors
// in the control view up to the root (whose parent is none). A later script wins where areas overlap;
// a point outside every script has no element.
void script_uia_chain(Rect area, std::vector<UiaNode> chain);
// A desktop icon's image: Image, ListItem, the icon list (List "SysListView32"), the icon view (Pane
// "SHELLDLL_DefView"), Progman (Pane "Progman").
std::vector<UiaNode> uia_desktop_icon_chain();
// The bare desktop between icons: the icon list, the icon view, Progman.
std::vector<UiaNode> uia_bare_desktop_chain();

// ControlViewWalker answers no walker.
void set_uia_no_walker(bool none);
// Every call of the automation interface takes `ms` of clock time; with `hang` ElementFromPoint does not
// come back until release_uia_hang (or a reset).
void set_uia_latency(std::int64_t ms, bool hang = false);
void release_uia_hang();
// ElementFromPoint calls made so far.
int uia_element_from_point_calls();

}  // namespace platform::sim

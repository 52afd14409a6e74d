// UI Automation as a client reads it (UIAutomationClient: CUIAutomation, IUIAutomation::ElementFromPoint,
// ControlViewWalker, IUIAutomationTreeWalker::GetParentElement, IUIAutomationElement::CurrentControlType and
// CurrentClassName). Calls go to the process that owns the element and can take long or hang there; every
// call here is synchronous on the calling thread. Failures carry the call's HRESULT.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/sys_result.h"
#include "platform/types.h"

namespace platform::uia {

// Control type ids (UIA_*ControlTypeId) the system tells apart.
inline constexpr int kButton = 50000;
inline constexpr int kImage = 50006;
inline constexpr int kListItem = 50007;
inline constexpr int kList = 50008;
inline constexpr int kText = 50020;
inline constexpr int kGroup = 50026;
inline constexpr int kStatusBar = 50017;
inline constexpr int kWindow = 50032;
inline constexpr int kPane = 50033;
inline constexpr int kAppBar = 50040;

// References to automation objects. Plain values: nothing is released (the real interfaces are
// reference-counted; the simulation keeps every object until its scene is reset).
struct Automation {
  std::uintptr_t raw = 0;
};
struct Element {
  std::uintptr_t raw = 0;
};
struct TreeWalker {
  std::uintptr_t raw = 0;
};

// CoCreateInstance(CLSID_CUIAutomation, in-process server): needs a COM apartment on the thread (else
// CO_E_NOTINITIALIZED 0x800401F0).
SysResult<Automation> create_automation();
// IUIAutomation::ElementFromPoint: nullopt when the call succeeds without an element.
SysResult<std::optional<Element>> element_from_point(Automation automation, Point screen_point);
// IUIAutomation::get_ControlViewWalker: nullopt when the call succeeds without a walker.
SysResult<std::optional<TreeWalker>> control_view_walker(Automation automation);
// IUIAutomationTreeWalker::GetParentElement: nullopt at the root (no parent).
SysResult<std::optional<Element>> parent_element(TreeWalker walker, Element element);
// IUIAutomationElement::get_CurrentControlType.
SysResult<int> current_control_type(Element element);
// IUIAutomationElement::get_CurrentClassName, UTF-8.
SysResult<std::string> current_class_name(Element element);

// CO_E_NOTINITIALIZED.
inline constexpr std::uint32_t kHrCoENotInitialized = 0x800401F0;

}  // namespace platform::uia

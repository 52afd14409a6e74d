// UI Automation: this build does not declare the client interfaces yet, so creating the automation object
// answers what an unregistered class answers, and nothing else can be reached.
#include "platform/uia.h"

namespace platform::uia {
namespace {

constexpr std::uint32_t kHrClassNotRegistered = 0x80040154;  // REGDB_E_CLASSNOTREG

std::unexpected<SysError> not_registered(std::string_view call) { return sys_error(call, kHrClassNotRegistered); }

}  // namespace

SysResult<Automation> create_automation() { return not_registered("CoCreateInstance(CUIAutomation)"); }
SysResult<std::optional<Element>> element_from_point(Automation, Point) {
  return not_registered("IUIAutomation::ElementFromPoint");
}
SysResult<std::optional<TreeWalker>> control_view_walker(Automation) {
  return not_registered("IUIAutomation::get_ControlViewWalker");
}
SysResult<std::optional<Element>> parent_element(TreeWalker, Element) {
  return not_registered("IUIAutomationTreeWalker::GetParentElement");
}
SysResult<int> current_control_type(Element) { return not_registered("IUIAutomationElement::get_CurrentControlType"); }
SysResult<std::string> current_class_name(Element) {
  return not_registered("IUIAutomationElement::get_CurrentClassName");
}

}  // namespace platform::uia

// UI Automation as a client, over COM. The build's headers do not declare the client interfaces, so the
// three this program reads are declared here by their slots' order; slots it never calls are placeholders.
//
// The interface hands out plain values that are never released. The one caller walks from one element at a
// point up its ancestors and then starts over at the next point on the same thread, so the elements and
// walkers of a walk are released when that thread asks for the next element at a point. The automation
// object itself lives as long as the thread that made it keeps using it.
#include "platform/uia.h"

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <vector>

#include "platform/win32/win32_util.h"

namespace platform::uia {
namespace {

constexpr CLSID kClsidAutomation = {0xff48dba4, 0x60ef, 0x4201, {0xaa, 0x87, 0x54, 0x10, 0x3e, 0xef, 0x59, 0x4e}};
constexpr IID kIidAutomation = {0x30cbe57d, 0xd9d0, 0x452a, {0xab, 0x13, 0x7a, 0xc5, 0xac, 0x48, 0x25, 0xee}};

// An element: slots 3 to 20 are the focus, runtime id, searches, caches, property and pattern reads and the
// process id; 22 to 29 the other current properties before the class name.
struct ElementObject : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE unused_3() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_4() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_5() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_6() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_7() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_8() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_9() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_10() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_11() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_12() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_13() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_14() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_15() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_16() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_17() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_18() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_19() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_20() = 0;
  virtual HRESULT STDMETHODCALLTYPE current_control_type(int* type) = 0;  // 21
  virtual HRESULT STDMETHODCALLTYPE unused_22() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_23() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_24() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_25() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_26() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_27() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_28() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_29() = 0;
  virtual HRESULT STDMETHODCALLTYPE current_class_name(BSTR* name) = 0;  // 30
};

// A tree walker: its first own slot is the parent of an element.
struct WalkerObject : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE parent_element(ElementObject* of, ElementObject** parent) = 0;  // 3
};

// The automation object: slots 3 to 6 compare elements and runtime ids, give the root and the element of a
// window; 8 to 13 the focused element, the cached variants and a custom walker.
struct AutomationObject : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE unused_3() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_4() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_5() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_6() = 0;
  virtual HRESULT STDMETHODCALLTYPE element_from_point(POINT point, ElementObject** element) = 0;  // 7
  virtual HRESULT STDMETHODCALLTYPE unused_8() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_9() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_10() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_11() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_12() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_13() = 0;
  virtual HRESULT STDMETHODCALLTYPE control_view_walker(WalkerObject** walker) = 0;  // 14
};

// The objects this thread's current walk handed out.
thread_local std::vector<IUnknown*> t_walk;

void release_walk() {
  for (IUnknown* object : t_walk) object->Release();
  t_walk.clear();
}

template <class T>
T* kept(T* object) {
  if (object) t_walk.push_back(object);
  return object;
}

template <class T>
T* object_of(std::uintptr_t raw) {
  return reinterpret_cast<T*>(raw);
}

// E_POINTER for a value that names no object (never handed out by this file).
constexpr HRESULT kNoObject = static_cast<HRESULT>(0x80004003);

}  // namespace

SysResult<Automation> create_automation() {
  AutomationObject* automation = nullptr;
  const HRESULT hr = ::CoCreateInstance(kClsidAutomation, nullptr, CLSCTX_INPROC_SERVER, kIidAutomation,
                                        reinterpret_cast<void**>(&automation));
  if (FAILED(hr)) return win32::hr_error("CoCreateInstance(CUIAutomation)", hr);
  return Automation{reinterpret_cast<std::uintptr_t>(automation)};
}

SysResult<std::optional<Element>> element_from_point(Automation automation, Point screen_point) {
  auto* self = object_of<AutomationObject>(automation.raw);
  if (!self) return win32::hr_error("IUIAutomation::ElementFromPoint", kNoObject);
  release_walk();
  ElementObject* element = nullptr;
  const HRESULT hr = self->element_from_point(POINT{screen_point.x, screen_point.y}, &element);
  if (FAILED(hr)) return win32::hr_error("IUIAutomation::ElementFromPoint", hr);
  if (!kept(element)) return std::nullopt;
  return Element{reinterpret_cast<std::uintptr_t>(element)};
}

SysResult<std::optional<TreeWalker>> control_view_walker(Automation automation) {
  auto* self = object_of<AutomationObject>(automation.raw);
  if (!self) return win32::hr_error("IUIAutomation::get_ControlViewWalker", kNoObject);
  WalkerObject* walker = nullptr;
  const HRESULT hr = self->control_view_walker(&walker);
  if (FAILED(hr)) return win32::hr_error("IUIAutomation::get_ControlViewWalker", hr);
  if (!kept(walker)) return std::nullopt;
  return TreeWalker{reinterpret_cast<std::uintptr_t>(walker)};
}

SysResult<std::optional<Element>> parent_element(TreeWalker walker, Element element) {
  auto* self = object_of<WalkerObject>(walker.raw);
  auto* of = object_of<ElementObject>(element.raw);
  if (!self || !of) return win32::hr_error("IUIAutomationTreeWalker::GetParentElement", kNoObject);
  ElementObject* parent = nullptr;
  const HRESULT hr = self->parent_element(of, &parent);
  if (FAILED(hr)) return win32::hr_error("IUIAutomationTreeWalker::GetParentElement", hr);
  if (!kept(parent)) return std::nullopt;
  return Element{reinterpret_cast<std::uintptr_t>(parent)};
}

SysResult<int> current_control_type(Element element) {
  auto* self = object_of<ElementObject>(element.raw);
  if (!self) return win32::hr_error("IUIAutomationElement::get_CurrentControlType", kNoObject);
  int type = 0;
  const HRESULT hr = self->current_control_type(&type);
  if (FAILED(hr)) return win32::hr_error("IUIAutomationElement::get_CurrentControlType", hr);
  return type;
}

SysResult<std::string> current_class_name(Element element) {
  auto* self = object_of<ElementObject>(element.raw);
  if (!self) return win32::hr_error("IUIAutomationElement::get_CurrentClassName", kNoObject);
  BSTR name = nullptr;
  const HRESULT hr = self->current_class_name(&name);
  if (FAILED(hr)) return win32::hr_error("IUIAutomationElement::get_CurrentClassName", hr);
  std::string text = name ? win32::narrow(std::wstring_view(name, ::SysStringLen(name))) : std::string();
  ::SysFreeString(name);
  return text;
}

}  // namespace platform::uia

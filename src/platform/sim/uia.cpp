// Simulated UI Automation and COM apartments: element chains scripted per screen area, failures per call,
// and a clock-time latency per call (a hang included). State is guarded by the window manager's lock.
#include "platform/uia.h"

#include <iterator>
#include <map>
#include <memory>

#include "base/clock.h"
#include "base/cond.h"
#include "platform/sim/com_internal.h"
#include "platform/sim/uia_control.h"
#include "platform/sim/wm_state.h"

namespace platform {

using namespace sim::wm;
using sim::UiaNode;

namespace {

using Chain = std::shared_ptr<const std::vector<UiaNode>>;

// Element handles map to a shared chain plus an index into it, so an element's parent is simply
// the next index. next_id feeds both element handles and the automation handle. generation changes
// on every reset so waiting calls can tell they were cut off. release_seq counts releases so a
// hung call notices one even if hang is set again before it wakes.
struct UiaState {
  std::vector<std::pair<Rect, Chain>> scripts;  // later ones win
  std::map<std::uintptr_t, std::pair<Chain, std::size_t>> elements;
  std::uintptr_t next_id = 0x90001;
  std::uintptr_t automation = 0;  // the one automation object handed out (0: none yet)
  bool no_walker = false;
  std::int64_t latency_ms = 0;
  bool hang = false;
  int element_from_point_calls = 0;
  std::uint64_t generation = 0;
  std::uint64_t release_seq = 0;
  base::CondVar cv;

  // next_id and release_seq are kept, so handles from before a reset are never reused and no
  // longer resolve. Clearing `automation` makes older Automation handles fail with E_INVALIDARG.
  // The notify wakes waiting calls so they see the new generation and fail.
  void clear() {
    scripts.clear();
    elements.clear();
    automation = 0;
    no_walker = false;
    latency_ms = 0;
    hang = false;
    element_from_point_calls = 0;
    ++generation;
    cv.notify_all();
  }
};

UiaState& uia_state() {
  // Never deleted and registered with the reset hook only once, as the static initializer runs a
  // single time.
  static UiaState* const st = [] {
    auto* p = new UiaState();
    add_reset_hook([] {
      State& s = state();
      Lock lk(s.mu);
      uia_state().clear();
    });
    return p;
  }();
  return *st;
}

constexpr std::uintptr_t kWalker = 0x8F001;

// The call's latency; false when a reset ended the wait.
bool wait_latency(Lock& lk, UiaState& st, bool may_hang) {
  const std::uint64_t gen = st.generation;
  if (may_hang && st.hang) {
    const std::uint64_t seen = st.release_seq;
    st.cv.wait(lk, [&] { return st.generation != gen || st.release_seq != seen || !st.hang; });
  }
  if (st.latency_ms > 0) {
    st.cv.wait_until(lk, base::clock::steady_ms() + st.latency_ms, [&] { return st.generation != gen; });
  }
  return st.generation == gen;
}

// Null for a handle never made, made before a reset, or already evicted from the table.
const UiaNode* node_of(UiaState& st, uia::Element e) {
  auto it = st.elements.find(e.raw);
  if (it == st.elements.end()) return nullptr;
  return &(*it->second.first)[it->second.second];
}

// Handles rise monotonically, so the map's first entries are the oldest.
uia::Element make_element(UiaState& st, const Chain& chain, std::size_t index) {
  const std::uintptr_t id = st.next_id++;
  st.elements[id] = {chain, index};
  // Elements are never released (the platform's need no release), and a probe makes several: the table keeps
  // the latest ones, as the record lists do (record_log.h). A walk uses its elements at once.
  if (st.elements.size() > 2 * sim::kRecordsKept) {
    st.elements.erase(st.elements.begin(), std::next(st.elements.begin(), st.elements.size() - sim::kRecordsKept));
  }
  return uia::Element{id};
}

}  // namespace

// ---- UI Automation ----

namespace uia {

// Hands out the same handle on every call until a reset, and takes no latency.
SysResult<Automation> create_automation() {
  constexpr std::string_view kCall = "CoCreateInstance(CUIAutomation)";
  State& s = state();
  Lock lk(s.mu);
  if (!sim::com_entered()) return sys_error(kCall, kHrCoENotInitialized);
  if (auto code = take_injection(s, kCall)) return sys_error(kCall, code);
  UiaState& st = uia_state();
  if (!st.automation) st.automation = st.next_id++;
  return Automation{st.automation};
}

SysResult<std::optional<Element>> element_from_point(Automation automation, Point p) {
  constexpr std::string_view kCall = "ElementFromPoint";
  State& s = state();
  Lock lk(s.mu);
  UiaState& st = uia_state();
  // Counted before the wait and the checks, so calls that hang, are cut off or fail still count.
  ++st.element_from_point_calls;
  if (!wait_latency(lk, st, true)) return sys_error(kCall, kHrEFail);
  if (automation.raw == 0 || automation.raw != st.automation) return sys_error(kCall, kHrEInvalidArg);
  if (auto code = take_injection(s, kCall)) return sys_error(kCall, code);
  // Newest script first. A matching script with an empty chain is passed over, so an older
  // overlapping script can still answer.
  for (auto it = st.scripts.rbegin(); it != st.scripts.rend(); ++it) {
    if (it->first.contains(p) && !it->second->empty()) return make_element(st, it->second, 0);
  }
  return std::optional<Element>{};
}

SysResult<std::optional<TreeWalker>> control_view_walker(Automation automation) {
  constexpr std::string_view kCall = "ControlViewWalker";
  State& s = state();
  Lock lk(s.mu);
  UiaState& st = uia_state();
  if (!wait_latency(lk, st, false)) return sys_error(kCall, kHrEFail);
  if (automation.raw == 0 || automation.raw != st.automation) return sys_error(kCall, kHrEInvalidArg);
  if (auto code = take_injection(s, kCall)) return sys_error(kCall, code);
  if (st.no_walker) return std::optional<TreeWalker>{};
  // One fixed walker handle that can walk elements of any chain.
  return TreeWalker{kWalker};
}

SysResult<std::optional<Element>> parent_element(TreeWalker walker, Element element) {
  constexpr std::string_view kCall = "GetParentElement";
  State& s = state();
  Lock lk(s.mu);
  UiaState& st = uia_state();
  if (!wait_latency(lk, st, false)) return sys_error(kCall, kHrEFail);
  auto it = st.elements.find(element.raw);
  if (walker.raw != kWalker || it == st.elements.end()) return sys_error(kCall, kHrEInvalidArg);
  if (auto code = take_injection(s, kCall)) return sys_error(kCall, code);
  // A copy of the shared chain, so it stays valid even if make_element below evicts this element's
  // own entry.
  const auto [chain, index] = it->second;
  // The element's own failure is checked before the root test, so even the root can fail
  // GetParentElement.
  if (const std::uint32_t code = (*chain)[index].parent_fails) return sys_error(kCall, code);
  // With the five-node desktop icon chain, index 4 (Progman) has no parent, while index 3 yields
  // Progman.
  if (index + 1 >= chain->size()) return std::optional<Element>{};
  return make_element(st, chain, index + 1);
}

SysResult<int> current_control_type(Element element) {
  constexpr std::string_view kCall = "CurrentControlType";
  State& s = state();
  Lock lk(s.mu);
  UiaState& st = uia_state();
  if (!wait_latency(lk, st, false)) return sys_error(kCall, kHrEFail);
  const UiaNode* n = node_of(st, element);
  if (!n) return sys_error(kCall, kHrEInvalidArg);
  if (auto code = take_injection(s, kCall)) return sys_error(kCall, code);
  // Failures are checked in order: the call's latency, the handle, an injection, then the node's
  // scripted failure.
  if (n->control_type_fails) return sys_error(kCall, n->control_type_fails);
  return n->control_type;
}

SysResult<std::string> current_class_name(Element element) {
  constexpr std::string_view kCall = "CurrentClassName";
  State& s = state();
  Lock lk(s.mu);
  UiaState& st = uia_state();
  if (!wait_latency(lk, st, false)) return sys_error(kCall, kHrEFail);
  const UiaNode* n = node_of(st, element);
  if (!n) return sys_error(kCall, kHrEInvalidArg);
  if (auto code = take_injection(s, kCall)) return sys_error(kCall, code);
  if (n->class_name_fails) return sys_error(kCall, n->class_name_fails);
  return n->class_name;
}

}  // namespace uia

// ---- control ----

namespace sim {

void script_uia_chain(Rect area, std::vector<UiaNode> chain) {
  State& s = state();
  Lock lk(s.mu);
  // Elements made from this script share the chain, so later scripts never invalidate them.
  uia_state().scripts.emplace_back(area, std::make_shared<const std::vector<UiaNode>>(std::move(chain)));
}

std::vector<UiaNode> uia_desktop_icon_chain() {
  return {{uia::kImage, ""},
          {uia::kListItem, ""},
          {uia::kList, "SysListView32"},
          {uia::kPane, "SHELLDLL_DefView"},
          {uia::kPane, "Progman"}};
}

std::vector<UiaNode> uia_bare_desktop_chain() {
  return {{uia::kList, "SysListView32"}, {uia::kPane, "SHELLDLL_DefView"}, {uia::kPane, "Progman"}};
}

void set_uia_no_walker(bool none) {
  State& s = state();
  Lock lk(s.mu);
  uia_state().no_walker = none;
}

void set_uia_latency(std::int64_t ms, bool hang) {
  State& s = state();
  Lock lk(s.mu);
  UiaState& st = uia_state();
  st.latency_ms = ms;
  st.hang = hang;
  // Wakes hung calls so they recheck hang: setting hang back to false releases them. A wait
  // already timing its latency keeps its old deadline.
  st.cv.notify_all();
}

void release_uia_hang() {
  State& s = state();
  Lock lk(s.mu);
  UiaState& st = uia_state();
  st.hang = false;
  // Bumping the count releases every call hung now, even if hang is set again before they wake.
  ++st.release_seq;
  st.cv.notify_all();
}

int uia_element_from_point_calls() {
  State& s = state();
  Lock lk(s.mu);
  return uia_state().element_from_point_calls;
}

}  // namespace sim
}  // namespace platform

// Simulated message boxes: recorded, answered by a script, a test or the default button, with the modal
// loop of the calling thread running while they wait.
#include "platform/dialog.h"

#include <deque>

#include "base/clock.h"
#include "platform/message.h"
#include "platform/sim/control.h"
#include "platform/sim/wm_state.h"

namespace platform {

using namespace sim::wm;

namespace {

// A shown box with the thread that must wake when a test answers it.
struct OpenBox {
  sim::MessageBoxRecord record;
  std::shared_ptr<ThreadState> thread;
};

// Guarded by the window manager's lock, so a box can wait on its thread's queue signal.
struct DialogState {
  std::deque<int> script;
  bool hold = false;
  int next_id = 1;
  std::vector<OpenBox> boxes;
};

DialogState& dialogs() {
  static auto* const d = [] {
    auto* p = new DialogState();
    // On reset, threads blocked in open boxes are woken before the state is wiped; they find their
    // box gone and fail with kErrorInvalidWindowHandle.
    add_reset_hook([] {
      State& s = state();
      Lock lk(s.mu);
      DialogState& dd = dialogs();
      for (auto& b : dd.boxes) {
        if (b.record.open && b.thread) b.thread->cv.notify_all();
      }
      dd = DialogState();
    });
    return p;
  }();
  return *d;
}

// The low four bits pick the button set and the default-button flags pick the index:
// MB_YESNOCANCEL with MB_DEFBUTTON2 gives kIdNo. Other sets answer kIdOk.
int default_button(std::uint32_t flags) {
  const std::uint32_t set = flags & 0xF;
  const int index = (flags & kMbDefButton3) ? 2 : (flags & kMbDefButton2) ? 1 : 0;
  switch (set) {
    case kMbOkCancel: return index == 0 ? kIdOk : kIdCancel;
    case kMbYesNo: return index == 0 ? kIdYes : kIdNo;
    case kMbYesNoCancel: return index == 0 ? kIdYes : index == 1 ? kIdNo : kIdCancel;
    default: return kIdOk;
  }
}

OpenBox* find_box(DialogState& d, int id) {
  for (auto& b : d.boxes) {
    if (b.record.id == id) return &b;
  }
  return nullptr;
}

}  // namespace

SysResult<int> message_box(Hwnd owner, std::string_view text, std::string_view caption, std::uint32_t flags) {
  constexpr std::string_view kCall = "MessageBoxW";
  State& s = state();
  Lock lk(s.mu);
  auto me = current_thread(s);
  DialogState& d = dialogs();
  // An injected failure or a dead owner fails before any box is recorded.
  if (auto code = take_injection(s, kCall)) return sys_error(kCall, code);
  if (owner && !is_desktop(owner) && !find(s, owner)) return sys_error(kCall, kErrorInvalidWindowHandle);
  const int id = d.next_id++;
  OpenBox box;
  box.record = sim::MessageBoxRecord{id, owner, std::string(text), std::string(caption), flags, me->tid, true,
                                     std::nullopt, base::clock::steady_ms()};
  box.thread = me;
  // A scripted answer is used first; without one the default button is used, unless holding is on,
  // in which case the box waits for answer_message_box.
  std::optional<int> planned;
  if (!d.script.empty()) {
    planned = d.script.front();
    d.script.pop_front();
  } else if (!d.hold) {
    planned = default_button(flags);
  }
  d.boxes.push_back(std::move(box));
  const std::uint64_t gen = s.generation;

  // The modal loop: whatever is already pending runs before a scripted answer closes the box, as it would
  // while a user reads it.
  bool quit_seen = false;
  int quit_code = 0;
  for (;;) {
    // Unlocked while pumping, because dispatched window procedures take the lock themselves.
    lk.unlock();
    while (auto m = peek_message()) {
      // WM_QUIT is swallowed here and re-posted on the thread after the box closes, so the
      // caller's own loop still sees it.
      if (m->message == kWmQuit) {
        quit_seen = true;
        quit_code = static_cast<int>(m->wparam);
        continue;
      }
      translate_message(*m);
      dispatch_message(*m);
    }
    lk.lock();
    if (s.generation != gen) return sys_error(kCall, kErrorInvalidWindowHandle);
    OpenBox* b = find_box(d, id);
    if (!b) return sys_error(kCall, kErrorInvalidWindowHandle);
    // The planned answer is set only after one pumping pass, and an answer a test set earlier
    // takes precedence.
    if (!b->record.answer && planned) b->record.answer = planned;
    if (b->record.answer) {
      b->record.open = false;
      const int answer = *b->record.answer;
      if (quit_seen) {
        me->quit = true;
        me->quit_code = quit_code;
      }
      return answer;
    }
    me->waiting = true;
    const base::clock::MessageWaitScope modal_loop;  // a message box pumps its owner's messages
    // Also wakes at the next timer deadline so that timers fire while the box is open.
    me->cv.wait_until(lk, next_timer_deadline(*me), [&] {
      OpenBox* x = find_box(d, id);
      return s.generation != gen || !x || x->record.answer || thread_has_work(*me);
    });
    me->waiting = false;
  }
}

namespace sim {

void script_message_box_answers(std::vector<int> answers) {
  State& s = state();
  Lock lk(s.mu);
  for (int a : answers) dialogs().script.push_back(a);
}

void hold_message_boxes(bool hold) {
  State& s = state();
  Lock lk(s.mu);
  dialogs().hold = hold;
}

std::vector<MessageBoxRecord> message_boxes() {
  State& s = state();
  Lock lk(s.mu);
  std::vector<MessageBoxRecord> out;
  for (const auto& b : dialogs().boxes) out.push_back(b.record);
  return out;
}

bool answer_message_box(int id, int button) {
  State& s = state();
  Lock lk(s.mu);
  OpenBox* b = find_box(dialogs(), id);
  // Fails for an unknown box, a closed one or one already answered.
  if (!b || !b->record.open || b->record.answer) return false;
  b->record.answer = button;
  b->thread->cv.notify_all();
  return true;
}

}  // namespace sim

}  // namespace platform

// Between the clock, CondVar and spawn only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace base {
class CondVar;
}

namespace base::clock::detail {

bool virtual_wait_step(const CondVar* cv, std::condition_variable& real, std::unique_lock<std::mutex>& lock,
                       std::int64_t deadline);
void virtual_notify(const CondVar* cv);
// A plain wait (outside a MessageWaitScope) begins or ends on the calling thread; reported to the
// observer when one is installed.
void plain_wait(bool begins);
// A blocked timed wait of the calling thread ended at its deadline.
void count_wake_up();
// spawn() counts a thread before it starts, so an advance cannot miss it.
void track_thread_start();
void mark_current_thread_tracked();
void track_thread_end();
// Undoes track_thread_start when the thread never started.
void track_thread_end_for_failed_spawn();

}  // namespace base::clock::detail

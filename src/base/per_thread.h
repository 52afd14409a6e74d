// One object per thread, made on the thread's first use and destroyed when the thread ends. Use it in place of
// a thread_local object that has a destructor: with MinGW's emulated thread-local storage, such a destructor
// runs after the object's storage has been freed. Only a pointer is thread_local here; the object lives on the
// heap and is handed to the thread's end, which gets the pointer to destroy it.
#pragma once

#include <memory>

namespace base {

namespace detail {
using ThreadEndKey = unsigned long long;
// A key whose value, while set, is destroyed by `destroy` when its thread ends (ends the process on failure).
ThreadEndKey make_thread_end_key(void (*destroy)(void*));
void hand_to_thread_end(ThreadEndKey key, void* value);
}  // namespace detail

// The calling thread's T. The process's main thread keeps its own until the process ends. A thread's object
// asked for again while the thread ends, after it was destroyed, is made again and destroyed in turn. `Tag`
// tells apart two objects of one type.
template <class T, class Tag = T>
class PerThread {
 public:
  static T& get() {
    if (mine_ != nullptr) [[likely]] return *mine_;
    static const detail::ThreadEndKey key = detail::make_thread_end_key([](void* object) {
      mine_ = nullptr;
      delete static_cast<T*>(object);
    });
    auto made = std::make_unique<T>();
    detail::hand_to_thread_end(key, made.get());
    mine_ = made.release();
    return *mine_;
  }
  // The thread's object when it has one; never makes one.
  static T* if_made() { return mine_; }

 private:
  static inline thread_local T* mine_ = nullptr;
};

}  // namespace base

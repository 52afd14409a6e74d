// Process-wide cells: created at first need, never destroyed (process exit runs no static destructors
// while other threads may still read them), safe to read from any thread.
#pragma once

#include <atomic>
#include <mutex>
#include <new>
#include <utility>

namespace base {

// Storage for a process-wide object that is never destroyed. Use as a function-local static:
//   static base::NoDestructor<State> state;  return *state;
template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  ~NoDestructor() = default;  // deliberately leaves T alive

  T& operator*() { return *get(); }
  T* operator->() { return get(); }
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

// A cell set at most once. Readers see nothing until the value is complete.
template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;
  ~OnceCell() = default;  // never destroys the value: cells live for the process

  // Stores `value` when the cell is empty. Returns false (and drops `value`) when it was already set.
  bool set(T value) {
    bool stored = false;
    std::call_once(once_, [&] {
      new (storage_) T(std::move(value));
      ready_.store(true, std::memory_order_release);
      stored = true;
    });
    return stored;
  }

  // The value, or nullptr while the cell is empty.
  const T* get() const {
    return ready_.load(std::memory_order_acquire) ? std::launder(reinterpret_cast<const T*>(storage_)) : nullptr;
  }

  // The value, computing it with `init` on first use; concurrent callers wait for the first.
  template <class F>
  const T& get_or_init(F&& init) {
    std::call_once(once_, [&] {
      new (storage_) T(init());
      ready_.store(true, std::memory_order_release);
    });
    return *std::launder(reinterpret_cast<const T*>(storage_));
  }

 private:
  std::once_flag once_;
  std::atomic<bool> ready_{false};
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace base

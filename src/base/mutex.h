// Locks that own their data and can be poisoned: a guard destroyed while an exception unwinds (a fatal
// error in the holder) marks the lock. Each caller decides what a poisoned lock means to it: used anyway,
// treated as unavailable, or a busy code such as SETTINGS_BUSY.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace base {

template <class T>
class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          unwinding_at_entry_(other.unwinding_at_entry_),
          was_poisoned_(other.was_poisoned_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > unwinding_at_entry_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // True when an earlier holder ended by a fatal error while holding the lock.
    bool poisoned() const { return was_poisoned_; }
    // Releases the lock before the guard's end.
    void unlock() {
      if (lock_.owns_lock()) {
        if (std::uncaught_exceptions() > unwinding_at_entry_) owner_->poisoned_ = true;
        lock_.unlock();
      }
    }

   private:
    friend class Mutex;
    Guard(Mutex* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), unwinding_at_entry_(std::uncaught_exceptions()),
          was_poisoned_(owner->poisoned_) {}
    Mutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_at_entry_;
    bool was_poisoned_;
  };

  enum class TryStatus { Acquired, Busy, Poisoned };
  struct TryResult {
    TryStatus status;
    std::optional<Guard> guard;  // present for Acquired and Poisoned
  };

  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits for the lock. The guard reports whether the lock was poisoned.
  Guard lock() { return Guard(this, std::unique_lock<std::mutex>(mu_)); }

  // Never waits: Busy when another thread holds the lock.
  TryResult try_lock() {
    std::unique_lock<std::mutex> lk(mu_, std::try_to_lock);
    if (!lk.owns_lock()) return {TryStatus::Busy, std::nullopt};
    Guard g(this, std::move(lk));
    const TryStatus status = g.poisoned() ? TryStatus::Poisoned : TryStatus::Acquired;
    return {status, std::move(g)};
  }

  bool is_poisoned() const { return poisoned_; }
  void clear_poison() { poisoned_ = false; }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

// Read-write variant: many readers or one writer. Only a writer that unwinds poisons it.
template <class T>
class RwMutex {
 public:
  class ReadGuard {
   public:
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }
    bool poisoned() const { return poisoned_; }

   private:
    friend class RwMutex;
    ReadGuard(const RwMutex* owner, std::shared_lock<std::shared_mutex> lock)
        : owner_(owner), lock_(std::move(lock)), poisoned_(owner->poisoned_) {}
    const RwMutex* owner_;
    std::shared_lock<std::shared_mutex> lock_;
    bool poisoned_;
  };
  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), entry_(o.entry_), poisoned_(o.poisoned_) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > entry_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    bool poisoned() const { return poisoned_; }

   private:
    friend class RwMutex;
    WriteGuard(RwMutex* owner, std::unique_lock<std::shared_mutex> lock)
        : owner_(owner), lock_(std::move(lock)), entry_(std::uncaught_exceptions()), poisoned_(owner->poisoned_) {}
    RwMutex* owner_;
    std::unique_lock<std::shared_mutex> lock_;
    int entry_;
    bool poisoned_;
  };

  RwMutex() = default;
  explicit RwMutex(T value) : value_(std::move(value)) {}
  RwMutex(const RwMutex&) = delete;
  RwMutex& operator=(const RwMutex&) = delete;

  ReadGuard read() const { return ReadGuard(this, std::shared_lock<std::shared_mutex>(mu_)); }
  WriteGuard write() { return WriteGuard(this, std::unique_lock<std::shared_mutex>(mu_)); }
  bool is_poisoned() const { return poisoned_; }

 private:
  mutable std::shared_mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace base

// A record list of the simulation kept to its latest entries.
//
// The simulation records what the program did for tests to observe (scripts a page received, messages posted,
// redraws, mouse events, shell calls, ...). A long-running program adds an entry per event, and neither a
// browser nor a Windows desktop keeps a list of every event ever, so these lists keep only their latest
// entries: once a list passes 2 x kRecordsKept entries its oldest are dropped so kRecordsKept remain (amortised
// O(1) per entry). No test reads back that far. Each entry keeps its position in the list's whole history, so
// readers that remember how far they read (a console reading "since the last call") stay right after a trim.

#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace platform::sim {

inline constexpr std::size_t kRecordsKept = 4096;

template <class T>
class RecordLog {
 public:
  using value_type = T;
  using const_iterator = typename std::vector<T>::const_iterator;
  using iterator = typename std::vector<T>::iterator;

  // Adds an entry; `on_drop` sees each entry a trim drops, oldest first. Answers how many were dropped.
  template <class OnDrop>
  std::size_t push_back(T entry, OnDrop&& on_drop) {
    items_.push_back(std::move(entry));
    if (items_.size() <= 2 * kRecordsKept) return 0;
    const std::size_t drop = items_.size() - kRecordsKept;
    for (std::size_t i = 0; i < drop; ++i) on_drop(items_[i]);
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(drop));
    dropped_ += drop;
    return drop;
  }
  std::size_t push_back(T entry) {
    return push_back(std::move(entry), [](const T&) {});
  }
  void pop_back() { items_.pop_back(); }
  // Empties the list and its history (a reset of the simulation).
  void clear() {
    items_.clear();
    dropped_ = 0;
  }

  const std::vector<T>& items() const { return items_; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const T& operator[](std::size_t i) const { return items_[i]; }
  T& operator[](std::size_t i) { return items_[i]; }
  const T& back() const { return items_.back(); }
  T& back() { return items_.back(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }

  // Positions count every entry ever added: the list holds positions [dropped(), total()).
  std::uint64_t dropped() const { return dropped_; }
  std::uint64_t total() const { return dropped_ + items_.size(); }
  // The entry at a position, or null once trimmed away.
  T* at_position(std::uint64_t position) {
    if (position < dropped_ || position >= total()) return nullptr;
    return &items_[static_cast<std::size_t>(position - dropped_)];
  }
  // The entries from position `seen` on (those still held), moving `seen` past the last.
  std::vector<T> since(std::uint64_t& seen) const {
    const std::uint64_t from = seen > dropped_ ? seen - dropped_ : 0;
    seen = total();
    if (from >= items_.size()) return {};
    return std::vector<T>(items_.begin() + static_cast<std::ptrdiff_t>(from), items_.end());
  }

 private:
  std::vector<T> items_;
  std::uint64_t dropped_ = 0;
};

}  // namespace platform::sim

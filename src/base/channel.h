// Channels between threads: a one-shot with timed receive, and a bounded multi-producer channel.
// Timed receives follow the process clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/cond.h"

namespace base {

enum class RecvError { Timeout, Disconnected };

// "timed out waiting on channel" / "channel is empty and sending half is closed".
std::string_view recv_error_text(RecvError e);

enum class TrySendError { Full, Disconnected };

namespace detail {
template <class T>
struct ChannelCore {
  std::mutex mu;
  CondVar readable;
  CondVar writable;
  std::deque<T> items;
  std::size_t capacity = 1;
  int senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : core_(o.core_) { add(); }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value` unless the channel is full or the receiver is gone.
  std::expected<void, TrySendError> try_send(T value) {
    std::unique_lock<std::mutex> lk(core_->mu);
    if (!core_->receiver_alive) return std::unexpected(TrySendError::Disconnected);
    if (core_->items.size() >= core_->capacity) return std::unexpected(TrySendError::Full);
    core_->items.push_back(std::move(value));
    core_->readable.notify_one_and_unlock(lk);
    return {};
  }

  // Waits for room. False when the receiver is gone (the value is dropped).
  bool send(T value) {
    std::unique_lock<std::mutex> lk(core_->mu);
    core_->writable.wait(lk, [&] { return !core_->receiver_alive || core_->items.size() < core_->capacity; });
    if (!core_->receiver_alive) return false;
    core_->items.push_back(std::move(value));
    core_->readable.notify_one_and_unlock(lk);
    return true;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { add(); }
  void add() {
    if (!core_) return;
    std::lock_guard<std::mutex> lk(core_->mu);
    ++core_->senders;
  }
  void release() {
    if (!core_) return;
    std::lock_guard<std::mutex> lk(core_->mu);
    if (--core_->senders == 0) core_->readable.notify_all();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (!core_) return;
    std::lock_guard<std::mutex> lk(core_->mu);
    core_->receiver_alive = false;
    core_->items.clear();
    core_->writable.notify_all();
  }

  // Waits up to `ms` of clock time. Queued values are delivered even after every sender has gone.
  std::expected<T, RecvError> recv_timeout(std::int64_t ms) {
    std::unique_lock<std::mutex> lk(core_->mu);
    const bool ready = core_->readable.wait_for(lk, ms, [&] { return !core_->items.empty() || core_->senders == 0; });
    return take(ready);
  }

  std::expected<T, RecvError> recv() { return recv_timeout(clock::kNoDeadline); }

  std::expected<T, RecvError> try_recv() {
    std::unique_lock<std::mutex> lk(core_->mu);
    return take(!core_->items.empty() || core_->senders == 0);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  std::expected<T, RecvError> take(bool ready) {
    if (!core_->items.empty()) {
      T v = std::move(core_->items.front());
      core_->items.pop_front();
      core_->writable.notify_one();
      return v;
    }
    if (!ready) return std::unexpected(RecvError::Timeout);
    return std::unexpected(RecvError::Disconnected);
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A bounded channel with any number of senders and one receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  core->capacity = capacity == 0 ? 1 : capacity;
  Sender<T> tx(core);
  Receiver<T> rx(core);
  return {std::move(tx), std::move(rx)};
}

// One value, once. The sender learns when the receiver has gone (send answers false).
template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(Sender<T> tx) : tx_(std::move(tx)) {}
  bool send(T value) {
    if (!tx_) return false;
    auto r = tx_->try_send(std::move(value));
    tx_.reset();
    return r.has_value();
  }

 private:
  std::optional<Sender<T>> tx_;
};

template <class T>
std::pair<OneShotSender<T>, Receiver<T>> oneshot() {
  auto [tx, rx] = channel<T>(1);
  return {OneShotSender<T>(std::move(tx)), std::move(rx)};
}

}  // namespace base

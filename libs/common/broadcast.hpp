// A lossy broadcast: every subscriber holds its own bounded queue of shared
// values. A send pushes into each live subscriber, dropping that subscriber's
// oldest value when its queue is full, so a sender never blocks and a slow
// receiver loses only its own backlog (counted in `lost`).
//
// Thread-safety: everything may be called from any thread. Locks are taken in
// one order, the subscriber list, then one receiver's queue; a receiver's wake
// hook runs with neither held.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace common {

template <class T>
class Broadcast {
 public:
  class Receiver {
   public:
    explicit Receiver(std::size_t capacity) : capacity_(capacity) {}

    // The oldest value still held, or nullptr; never waits.
    std::shared_ptr<const T> try_next() {
      std::lock_guard g(m_);
      if (closed_ || held_.empty()) return nullptr;
      auto v = std::move(held_.front());
      held_.pop_front();
      return v;
    }
    // How many values this receiver lost by falling behind.
    std::uint64_t lost() const {
      std::lock_guard g(m_);
      return lost_;
    }
    bool closed() const {
      std::lock_guard g(m_);
      return closed_;
    }
    // Unsubscribes and drops what is held; the wake hook is let go.
    void close() {
      std::function<void()> gone;
      std::lock_guard g(m_);
      closed_ = true;
      held_.clear();
      gone.swap(wake_);
    }
    // Runs `wake` after every value pushed from now on, for a side that waits
    // for values; replaces an earlier hook.
    void on_push(std::function<void()> wake) {
      std::lock_guard g(m_);
      if (!closed_) wake_ = std::move(wake);
    }

   private:
    friend class Broadcast;
    // Queues one value; false once the receiver is closed.
    bool push(const std::shared_ptr<const T>& v) {
      std::function<void()> wake;
      {
        std::lock_guard g(m_);
        if (closed_) return false;
        if (held_.size() >= capacity_) {
          held_.pop_front();
          ++lost_;
        }
        held_.push_back(v);
        wake = wake_;
      }
      if (wake) wake();
      return true;
    }

    const std::size_t capacity_;
    mutable std::mutex m_;
    std::deque<std::shared_ptr<const T>> held_;
    std::uint64_t lost_ = 0;
    bool closed_ = false;
    std::function<void()> wake_;
  };

  explicit Broadcast(std::size_t capacity = 256) : capacity_(std::max<std::size_t>(capacity, 1)) {}
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  // False when no receiver took the value (it is dropped).
  bool send(T value) {
    auto one = std::make_shared<const T>(std::move(value));
    std::lock_guard g(m_);
    std::size_t taken = 0;
    std::erase_if(receivers_, [&](const std::weak_ptr<Receiver>& w) {
      auto r = w.lock();
      if (!r || !r->push(one)) return true;
      ++taken;
      return false;
    });
    return taken > 0;
  }
  // A new receiver; it stays subscribed until it is closed or dropped.
  std::shared_ptr<Receiver> subscribe() {
    auto r = std::make_shared<Receiver>(capacity_);
    std::lock_guard g(m_);
    // Receivers closed or dropped since the last send are let go here too: with
    // nothing sent, each would otherwise keep its storage (a `weak_ptr` holds
    // the whole block `make_shared` made) for the life of the broadcast. The
    // list is swept when it has doubled since the last sweep, so a subscribe
    // costs a constant amount on average.
    if (receivers_.size() >= sweep_at_) {
      std::erase_if(receivers_, [](const std::weak_ptr<Receiver>& w) {
        auto live = w.lock();
        return !live || live->closed();
      });
      sweep_at_ = std::max<std::size_t>(2 * receivers_.size(), min_sweep);
    }
    receivers_.push_back(r);
    return r;
  }
  // How many receivers are subscribed: neither closed nor dropped.
  std::size_t subscribed() const {
    std::lock_guard g(m_);
    return static_cast<std::size_t>(std::count_if(receivers_.begin(), receivers_.end(), [](const auto& w) {
      auto live = w.lock();
      return live && !live->closed();
    }));
  }
  // How many entries the list holds, those not swept yet included.
  std::size_t held() const {
    std::lock_guard g(m_);
    return receivers_.size();
  }

 private:
  static constexpr std::size_t min_sweep = 16;

  const std::size_t capacity_;
  mutable std::mutex m_;
  std::vector<std::weak_ptr<Receiver>> receivers_;
  std::size_t sweep_at_ = min_sweep;
};

}  // namespace common

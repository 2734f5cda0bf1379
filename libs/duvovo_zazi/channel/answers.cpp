// The answer broadcast. Each receiver holds its own bounded queue of shared
// answers; a send pushes into every live receiver (dropping that receiver's
// oldest answer when its queue is full) and rings its bell, a one-slot channel
// that wakes a waiting `next`. Locks: the broadcast's list, then a receiver's
// queue; neither is held while a bell rings. A bell belongs to the io_context
// of the coroutine that first waited; closing the receiver lets go of it.
#include <algorithm>
#include <deque>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "duvovo_zazi/channel/channel.hpp"

namespace duvovo_zazi::channel {

namespace asio = boost::asio;
using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Answers::Receiver::State {
  explicit State(std::size_t capacity) : capacity(capacity) {}

  // Queues one answer; false once the receiver is closed.
  bool push(const std::shared_ptr<const Said>& said) {
    std::shared_ptr<Bell> ring;
    {
      std::lock_guard g(m);
      if (closed) return false;
      if (held.size() >= capacity) {
        held.pop_front();
        ++lost;
      }
      held.push_back(said);
      ring = bell;
    }
    if (ring) ring->try_send(boost::system::error_code{});
    return true;
  }

  const std::size_t capacity;
  std::mutex m;
  std::deque<std::shared_ptr<const Said>> held;
  std::uint64_t lost = 0;
  bool closed = false;
  std::shared_ptr<Bell> bell;  // made on the waiting side's executor by the first `next`
};

struct Answers::Shared {
  explicit Shared(std::size_t capacity) : capacity(capacity) {}
  const std::size_t capacity;
  std::mutex m;
  std::vector<std::weak_ptr<Receiver::State>> receivers;
};

Answers::Answers(std::size_t capacity) : shared_(std::make_shared<Shared>(std::max<std::size_t>(capacity, 1))) {}

Answers::~Answers() = default;

bool Answers::send(Said said) {
  auto one = std::make_shared<const Said>(std::move(said));
  std::lock_guard g(shared_->m);
  auto& list = shared_->receivers;
  std::size_t delivered = 0;
  std::erase_if(list, [&](const std::weak_ptr<Receiver::State>& w) {
    auto state = w.lock();
    if (!state || !state->push(one)) return true;
    ++delivered;
    return false;
  });
  return delivered > 0;
}

std::shared_ptr<Answers::Receiver> Answers::subscribe() {
  auto state = std::make_shared<Receiver::State>(shared_->capacity);
  {
    std::lock_guard g(shared_->m);
    shared_->receivers.push_back(state);
  }
  return std::shared_ptr<Receiver>(new Receiver(std::move(state)));
}

Answers::Receiver::Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

Answers::Receiver::~Receiver() { close(); }

std::shared_ptr<const Said> Answers::Receiver::try_next() {
  std::lock_guard g(state_->m);
  if (state_->closed || state_->held.empty()) return nullptr;
  auto said = std::move(state_->held.front());
  state_->held.pop_front();
  return said;
}

asio::awaitable<std::shared_ptr<const Said>> Answers::Receiver::next() {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<Bell> bell;
    {
      std::lock_guard g(state_->m);
      if (state_->closed) co_return nullptr;
      if (!state_->held.empty()) {
        auto said = std::move(state_->held.front());
        state_->held.pop_front();
        co_return said;
      }
      if (!state_->bell) state_->bell = std::make_shared<Bell>(executor, 1);
      bell = state_->bell;
    }
    // A ring may be stale (its answer already taken); the loop looks again.
    co_await bell->async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

std::uint64_t Answers::Receiver::lost() const {
  std::lock_guard g(state_->m);
  return state_->lost;
}

void Answers::Receiver::close() {
  std::shared_ptr<Bell> bell;
  {
    std::lock_guard g(state_->m);
    if (state_->closed) return;
    state_->closed = true;
    state_->held.clear();
    bell = std::move(state_->bell);
  }
  if (bell) bell->close();
}

}  // namespace duvovo_zazi::channel

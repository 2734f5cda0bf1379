// The answer broadcast: the shared lossy broadcast, with a bell per receiver, a
// one-slot channel that wakes a waiting `next`. A bell belongs to the
// io_context of the coroutine that first waited; closing the receiver lets go
// of it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/broadcast.hpp"
#include "duvovo_zazi/channel/channel.hpp"

namespace duvovo_zazi::channel {

namespace asio = boost::asio;
using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Answers::Shared : common::Broadcast<Said> {
  using common::Broadcast<Said>::Broadcast;
};

struct Answers::Receiver::State {
  std::shared_ptr<common::Broadcast<Said>::Receiver> inner;
  std::mutex m;
  bool closed = false;
  std::shared_ptr<Bell> bell;  // made on the waiting side's executor by the first `next`
};

Answers::Answers(std::size_t capacity) : shared_(std::make_shared<Shared>(capacity)) {}

Answers::~Answers() = default;

bool Answers::send(Said said) { return shared_->send(std::move(said)); }

std::shared_ptr<Answers::Receiver> Answers::subscribe() {
  auto state = std::make_shared<Receiver::State>();
  state->inner = shared_->subscribe();
  return std::shared_ptr<Receiver>(new Receiver(std::move(state)));
}

std::size_t Answers::subscribed() const { return shared_->subscribed(); }

Answers::Receiver::Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

Answers::Receiver::~Receiver() { close(); }

std::shared_ptr<const Said> Answers::Receiver::try_next() { return state_->inner->try_next(); }

asio::awaitable<std::shared_ptr<const Said>> Answers::Receiver::next() {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    if (auto said = state_->inner->try_next()) co_return said;
    std::shared_ptr<Bell> bell;
    bool fresh = false;
    {
      // Under the lock that `close` takes, so a bell is never made after the
      // receiver closed (it would outlive the io_context it belongs to).
      std::lock_guard g(state_->m);
      if (state_->closed) co_return nullptr;
      if (!state_->bell) {
        state_->bell = std::make_shared<Bell>(executor, 1);
        fresh = true;
      }
      bell = state_->bell;
    }
    if (fresh) {
      std::weak_ptr<Bell> ring = bell;
      state_->inner->on_push([ring] {
        if (auto b = ring.lock()) b->try_send(boost::system::error_code{});
      });
      // An answer pushed before the hook was in place rang no bell: look again.
      continue;
    }
    // A ring may be stale (its answer already taken); the loop looks again.
    co_await bell->async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

std::uint64_t Answers::Receiver::lost() const { return state_->inner->lost(); }

void Answers::Receiver::close() {
  state_->inner->close();
  std::shared_ptr<Bell> bell;
  {
    std::lock_guard g(state_->m);
    state_->closed = true;
    bell = std::move(state_->bell);
  }
  if (bell) bell->close();
}

}  // namespace duvovo_zazi::channel

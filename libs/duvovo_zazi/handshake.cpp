#include "duvovo_zazi/handshake.hpp"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/child.hpp"
#include "duvovo_zazi/admission/admission.hpp"
#include "duvovo_zazi/handshake_exchange.hpp"

namespace duvovo_zazi::handshake {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// One pairing run: the host and what ended it, shared by the accept loop and
// the connections it serves, all on one strand.
struct Run {
  Run(tcp::acceptor listener, pair::Host host)
      : listener(std::move(listener)), host(std::move(host)), places(pairing_places, pairing_places_per_address) {}

  // Ends the run with the node's record or with the error that ends pairing.
  void finish(std::optional<pair::Device> node, std::exception_ptr error) {
    if (done) return;
    done = true;
    paired = std::move(node);
    failure = error;
    boost::system::error_code ignored;
    listener.cancel(ignored);
    places.cut_all();
  }

  tcp::acceptor listener;
  pair::Host host;
  admission::Admission places;
  bool done = false;
  std::optional<pair::Device> paired;
  std::exception_ptr failure;
};

// Drops the connection from the strand it runs on.
void cut(const std::weak_ptr<Connection>& w, const asio::any_io_executor& ex) {
  asio::post(ex, [w] {
    if (auto c = w.lock()) c->close();
  });
}

asio::awaitable<void> serve_connection(std::shared_ptr<Run> run, std::shared_ptr<Connection> c,
                                       admission::Admission::Place place, Clock::time_point limit) {
  try {
    pair::Device node = co_await c->exchange(run->host, limit);
    place.release();  // the others are dropped, not this one
    run->finish(std::move(node), nullptr);
  } catch (const pair::PairError& e) {
    if (e.kind() == pair::PairError::Kind::Exhausted) run->finish(std::nullopt, std::current_exception());
  } catch (const std::exception&) {
    // A failed connection costs nothing but itself; the others go on.
  }
}

asio::awaitable<pair::Device> accept_on_strand(tcp::acceptor listener, pair::Host host,
                                               Clock::duration per_connection) {
  auto strand = co_await asio::this_coro::executor;
  auto run = std::make_shared<Run>(std::move(listener), std::move(host));
  common::child::close_on_exec(run->listener.native_handle());
  asio::steady_timer expiry(strand, run->host.deadline());
  expiry.async_wait([run](boost::system::error_code ec) {
    if (!ec) run->finish(std::nullopt, std::make_exception_ptr(pair::PairError::expired()));
  });
  if (Clock::now() >= run->host.deadline())
    run->finish(std::nullopt, std::make_exception_ptr(pair::PairError::expired()));

  while (!run->done) {
    auto [failed, socket] = co_await run->listener.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (run->done) break;
    if (failed) {
      // The listener is broken: the system's error at once, not the code's expiry.
      run->finish(std::nullopt, std::make_exception_ptr(boost::system::system_error(failed, "accept")));
      break;
    }
    common::child::close_on_exec(socket.native_handle());
    boost::system::error_code gone;
    auto peer = socket.remote_endpoint(gone);
    if (gone) continue;
    auto held = std::make_shared<Connection>(std::move(socket));
    auto place = run->places.enter(peer.address().to_string(),
                                   [w = std::weak_ptr<Connection>(held), strand] { cut(w, strand); });
    auto limit = std::min(run->host.deadline(), Clock::now() + per_connection);
    asio::co_spawn(strand, serve_connection(run, std::move(held), std::move(place), limit), asio::detached);
  }
  expiry.cancel();
  if (run->failure) std::rethrow_exception(run->failure);
  co_return std::move(*run->paired);
}

}  // namespace

asio::awaitable<pair::Device> accept(tcp::acceptor listener, pair::Host host, Clock::duration per_connection) {
  // The host is shared by every connection being served: they all run on one strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, accept_on_strand(std::move(listener), std::move(host), per_connection),
                                    asio::use_awaitable);
}

}  // namespace duvovo_zazi::handshake

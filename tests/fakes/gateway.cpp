/*
 * Listens on a loopback port that the system picks and runs an accept loop on a thread of its own,
 * which starts one more thread per accepted socket to run serve_connection. Every thread shares
 * one State through a shared_ptr. Its mutex guards the options, the counters, the records, the set
 * of open descriptors and the thread list, and the getters return copies of these. The destructor
 * wakes the accept loop, joins it, then shuts down the open connections and joins their threads.
 * The static helpers build the JSON frames that handlers send.
 */
#include "fakes/gateway.hpp"

#include <sys/socket.h>

#include <sodium.h>

#include "fakes/gateway_state.hpp"

namespace fakes {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using nlohmann::json;

Gateway::Gateway(Expect expect, OnAgent on_agent) : state_(std::make_shared<State>()) {
  // sodium_init returns a negative value only on failure. It must succeed before the connection
  // threads draw nonces or verify signatures with libsodium.
  if (sodium_init() < 0) throw std::runtime_error("libsodium does not start");
  state_->expect = std::move(expect);
  state_->on_agent = std::move(on_agent);
  auto& a = state_->acceptor;
  // Port 0 lets the system choose a free port, which port() reads back from the acceptor.
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  a.open(at.protocol());
  a.set_option(tcp::acceptor::reuse_address(true));
  a.bind(at);
  a.listen();
  // The lambda holds its own copy of the shared_ptr, so the State stays alive for as long as the
  // loop runs.
  acceptor_ = std::thread([st = state_] {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s(st->ioc);
      st->acceptor.accept(s, ec);
      // After the destructor shuts the listening socket down, accept fails. Checking stopping
      // before the error ends the loop instead of retrying forever, so the join can finish.
      if (st->stopping) return;
      if (ec) continue;
      std::lock_guard l(st->m);
      // The descriptor is registered under the lock before the serving thread exists, so a stop
      // that comes later can always shut it down.
      st->open_fds.insert(s.native_handle());
      st->threads.emplace_back([st, sock = std::make_shared<tcp::socket>(std::move(s))]() mutable {
        serve_connection(*st, std::move(*sock));
      });
    }
  });
}

Gateway::~Gateway() {
  // The flag is set before the shutdown so that the accept it interrupts sees it.
  state_->stopping = true;
  ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
  // Joining the accept loop first means no thread can be added to the list after the swap below.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard l(state_->m);
    // shutdown, not close: it wakes reads blocked in the connection threads, and each thread still
    // closes its own socket.
    for (int fd : state_->open_fds) ::shutdown(fd, SHUT_RDWR);
    // The threads are swapped out under the lock but joined outside it, because an ending thread
    // takes the same lock to unregister its descriptor.
    threads.swap(state_->threads);
  }
  for (auto& t : threads) t.join();
}

std::uint16_t Gateway::port() const { return state_->acceptor.local_endpoint().port(); }

void Gateway::configure(Options options) {
  std::lock_guard l(state_->m);
  state_->options = std::move(options);
  // The redirect count starts again from zero. A connection that already took its options snapshot
  // keeps its old copy.
  state_->redirected = 0;
}

int Gateway::connections() const {
  std::lock_guard l(state_->m);
  return state_->connections;
}

std::vector<Gateway::Connect> Gateway::connects() const {
  std::lock_guard l(state_->m);
  return state_->connects;
}

std::vector<std::string> Gateway::requests() const {
  std::lock_guard l(state_->m);
  return state_->requests;
}

json Gateway::accepted(std::string_view id) {
  return {{"type", "res"}, {"id", id}, {"ok", true}, {"payload", {{"status", "accepted"}, {"runId", id}}}};
}

json Gateway::delta(std::string_view run_id, std::string_view text, std::string_view stream) {
  return {{"type", "event"},
          {"event", "agent"},
          {"payload", {{"runId", run_id}, {"stream", stream}, {"data", {{"delta", text}}}}}};
}

json Gateway::final_answer(std::string_view id, json payload) {
  return {{"type", "res"}, {"id", id}, {"ok", true}, {"payload", std::move(payload)}};
}

// With no message, "error" is an empty object.
json Gateway::refusal(std::string_view id, std::optional<std::string_view> message) {
  json err = json::object();
  if (message) err["message"] = *message;
  return {{"type", "res"}, {"id", id}, {"ok", false}, {"error", err}};
}

json Gateway::payload(std::string_view text) {
  return {
      {"runId", "r"}, {"status", "ok"}, {"result", {{"payloads", {{{"text", text}}}}, {"meta", {{"durationMs", 5}}}}}};
}

}  // namespace fakes

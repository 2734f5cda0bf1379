// Reading and writing one frame of the gateway client's WebSocket connection
// (gateway_wire.hpp).
#include <fmt/format.h>

#include "ambrel_brain/answer.hpp"
#include "ambrel_brain/brain.hpp"
#include "ambrel_brain/gateway_socket.hpp"

namespace ambrel_brain::gateway::wire {

using nlohmann::json;

// Reads frames until a text frame arrives, with a fresh buffer for each read, and parses it with
// answer::parse. Binary frames are dropped and the loop reads again. A clean close by the gateway
// and any other read error both become no_answer errors, each with its own message. A text frame
// that answer::parse rejects becomes a refused error that carries the parser's message.
json Connection::read(Steady::time_point deadline) {
  auto& ws = socket_->ws;
  for (;;) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    bool done = false;
    ws.async_read(buffer, [&](beast::error_code e, std::size_t) { ec = e, done = true; });
    // At the deadline run_until closes the socket, so the pending read completes and is drained
    // before TimedOut is thrown.
    if (!run_until(socket_->ioc, done, deadline, [&] { close_socket(ws); })) throw TimedOut{};
    if (ec == websocket::error::closed) throw Error::no_answer("gateway закрыл соединение");
    if (ec) throw Error::no_answer(fmt::format("соединение с gateway оборвалось: {}", ec.message()));
    if (!ws.got_text()) continue;
    try {
      return answer::parse(beast::buffers_to_string(buffer.data()));
    } catch (const std::exception& e) {
      throw Error::refused(fmt::format("непонятный кадр: {}", e.what()));
    }
  }
}

// nlohmann's default object keeps its keys sorted, so the frame goes out as compact JSON with keys
// in the order id, method, params, type. A timeout is turned into timed_out so that it takes the
// same no_answer path as a write error.
void Connection::send(std::string_view method, std::string_view id, json params, Steady::time_point deadline) {
  auto& ws = socket_->ws;
  std::string text = json{{"type", "req"}, {"id", id}, {"method", method}, {"params", std::move(params)}}.dump();
  beast::error_code ec;
  bool done = false;
  ws.text(true);
  ws.async_write(asio::buffer(text), [&](beast::error_code e, std::size_t) { ec = e, done = true; });
  if (!run_until(socket_->ioc, done, deadline, [&] { close_socket(ws); })) ec = asio::error::timed_out;
  if (ec) throw Error::no_answer(fmt::format("не отправить запрос: {}", ec.message()));
}

}  // namespace ambrel_brain::gateway::wire

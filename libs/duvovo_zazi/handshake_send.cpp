// Writing a pairing message (handshake_socket.hpp says why this has a unit of its own).
#include "duvovo_zazi/handshake_socket.hpp"

#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace duvovo_zazi::handshake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

asio::awaitable<void> send(Socket& ws, const common::json::OrderedJson& message) {
  ws.text(true);
  co_await ws.async_write(asio::buffer(common::json::compact(message)), asio::use_awaitable);
}

}  // namespace duvovo_zazi::handshake

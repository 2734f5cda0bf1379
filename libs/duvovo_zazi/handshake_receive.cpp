// Reading a pairing message (handshake_socket.hpp says why this has a unit of its own).
#include "duvovo_zazi/handshake_socket.hpp"

#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace duvovo_zazi::handshake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

asio::awaitable<std::string> receive(Socket& ws) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset)
      throw std::runtime_error("сопряжение оборвалось на полуслове");
    if (ec) throw boost::system::system_error(ec);
    if (ws.got_text()) co_return beast::buffers_to_string(buffer.data());
  }
}

}  // namespace duvovo_zazi::handshake

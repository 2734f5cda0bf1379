// The upgrade of a pairing connection (handshake_socket.hpp says why this has
// a unit of its own).
#include "duvovo_zazi/handshake_socket.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace duvovo_zazi::handshake {

boost::asio::awaitable<void> upgrade(Socket& ws) { co_await ws.async_accept(boost::asio::use_awaitable); }

}  // namespace duvovo_zazi::handshake

// What the units of a pairing connection (handshake_exchange.hpp) share: its
// WebSocket, and reading and writing a message on it. The WebSocket layer's
// templates take long to compile, so its operations are compiled in units of
// their own: the upgrade in handshake_upgrade.cpp, reading in
// handshake_receive.cpp, writing in handshake_send.cpp, and the stream's
// making and closing in handshake_exchange.cpp. Included by those four only.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "common/json.hpp"
#include "duvovo_zazi/handshake_exchange.hpp"

namespace duvovo_zazi::handshake {

// Without permessage-deflate: pairing never negotiates it (the stream accepts
// it only when told to), so its code is left out of the build.
using Socket = boost::beast::websocket::stream<boost::beast::tcp_stream, false>;

struct Connection::Ws {
  explicit Ws(boost::asio::ip::tcp::socket socket) : stream(std::move(socket)) {}
  Socket stream;
};

// The WebSocket upgrade of the node's request; throws what failed.
boost::asio::awaitable<void> upgrade(Socket& ws);

// The next text frame, skipping binary ones (pings and pongs the WebSocket
// layer answers itself). A connection that ends first throws "сопряжение
// оборвалось на полуслове"; any other failure throws its system error.
boost::asio::awaitable<std::string> receive(Socket& ws);

// One text frame holding `message`, compact.
boost::asio::awaitable<void> send(Socket& ws, const common::json::OrderedJson& message);

}  // namespace duvovo_zazi::handshake

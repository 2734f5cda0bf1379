// One pairing connection: the plain WebSocket on an accepted socket and the
// exchange carried over it (handshake.hpp says what the exchange is). The
// WebSocket layer's templates are compiled in the connection's own units
// (handshake_socket.hpp): handshake_exchange.cpp, handshake_upgrade.cpp,
// handshake_receive.cpp and handshake_send.cpp.
//
// Thread safety: none of its own. `exchange` and `close` are called on the
// connection's strand (the one that serves every connection of a run).
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "duvovo_zazi/pair.hpp"

namespace duvovo_zazi::handshake {

class Connection {
 public:
  explicit Connection(boost::asio::ip::tcp::socket socket);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The exchange up to the node's Confirm; every read and write fails once
  // `limit` has passed. Throws what failed. The TCP connection is shut down,
  // without a close frame, once the node is accepted.
  boost::asio::awaitable<pair::Device> exchange(pair::Host& host, std::chrono::steady_clock::time_point limit);
  // Drops the TCP connection: a pending read or write fails.
  void close();

 private:
  struct Ws;
  std::unique_ptr<Ws> ws_;
};

}  // namespace duvovo_zazi::handshake

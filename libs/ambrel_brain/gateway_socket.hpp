// What the units of the gateway client's wire side share (gateway_wire.hpp):
// the socket types, running the io_context up to a deadline, and the TCP
// connection. Included by those units only: it brings in Beast.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "ambrel_brain/gateway_wire.hpp"

namespace ambrel_brain::gateway::wire {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Without permessage-deflate: the runtime is never offered it (the stream
// offers it only when told to), so its code is left out of the build.
using WebSocket = websocket::stream<tcp::socket, false>;

struct Connection::Socket {
  asio::io_context ioc{1};
  WebSocket ws{ioc};
};

// Runs `ioc` until `done` is set or `deadline` passes. On the deadline `abort`
// is called (it closes the socket or cancels the resolver) and the aborted
// operation is drained; returns false.
template <class Abort>
bool run_until(asio::io_context& ioc, const bool& done, Steady::time_point deadline, Abort&& abort) {
  ioc.restart();
  while (!done) {
    if (ioc.run_one_until(deadline) == 0 && !done && Steady::now() >= deadline) {
      abort();
      ioc.restart();
      ioc.run();
      return false;
    }
  }
  return true;
}

void close_socket(WebSocket& ws);

struct Url {
  std::string host;
  std::string port;
  std::string target;
};

// "ws://host[:port][/path]"; other schemes are not followed.
std::optional<Url> parse_ws_url(std::string_view url);
// "host:port", an IPv6 host in brackets.
std::string host_header(const Url& u);
// TCP connection to `u` within the deadline; returns the error (timed_out at the deadline).
beast::error_code open_tcp(asio::io_context& ioc, tcp::socket& socket, const Url& u, Steady::time_point deadline);

}  // namespace ambrel_brain::gateway::wire

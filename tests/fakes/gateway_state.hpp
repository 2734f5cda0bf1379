// What the units of the fake gateway share: its state, and the two halves
// of serving a connection (plain HTTP and the upgrade in gateway_http.cpp, the
// WebSocket exchange in gateway_ws.cpp).
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream_fwd.hpp>

#include "fakes/gateway.hpp"

namespace fakes {

struct Gateway::State {
  Expect expect;
  OnAgent on_agent;
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor{ioc};
  std::atomic<bool> stopping{false};

  mutable std::mutex m;
  Options options;
  int redirected = 0;
  int connections = 0;
  std::vector<Connect> connects;
  std::vector<std::string> requests;
  std::set<int> open_fds;  // connection sockets, shut down when the fake stops
  std::vector<std::thread> threads;

  Options snapshot() const {
    std::lock_guard l(m);
    return options;
  }
};

// The fake's WebSocket. Without permessage-deflate: no peer here offers it (and
// the stream would not accept it unless told to), so its code is left out of
// the build.
using WsStream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket, false>;

// Serves one accepted connection on its own thread: a plain HTTP request, or
// the WebSocket upgrade and then `serve_ws`.
void serve_connection(Gateway::State& st, boost::asio::ip::tcp::socket s);

// The WebSocket exchange of one upgraded connection, until it ends.
void serve_ws(Gateway::State& st, WsStream& ws, const Gateway::Options& opt);

}  // namespace fakes

// The gateway client's wire side behind plain calls, so that Boost.Beast's
// templates are instantiated only in the units that implement them: opening the
// WebSocket connection with its redirects (gateway_open.cpp), reading and
// writing one frame (gateway_frames.cpp), and the readiness check over HTTP
// (gateway_health.cpp). gateway.cpp holds the protocol on top of them.
//
// Every operation is asynchronous on the connection's own io_context, which the
// calling thread runs until the operation completes or its deadline passes; a
// deadline closes the socket, so the pending operation ends. A connection is
// used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ambrel_brain::gateway::wire {

using Steady = std::chrono::steady_clock;

// A read or write that did not finish in time.
struct TimedOut {};

// One WebSocket connection to the gateway.
class Connection {
 public:
  // Connects to `url` ("ws://host[:port][/path]"), following at most three
  // redirects. Throws Error::no_answer("gateway не отвечает: ...") with the
  // connector's message.
  static std::unique_ptr<Connection> open(std::string url, Steady::time_point deadline);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The next text frame, parsed. Pings, pongs and binary frames are skipped
  // (Beast answers pings itself). Throws Error for a close, a read failure or
  // bad JSON, TimedOut at the deadline.
  nlohmann::json read(Steady::time_point deadline);
  // One request frame: {"id","method","params","type":"req"}, compact. Throws
  // Error::no_answer when it cannot be written in time.
  void send(std::string_view method, std::string_view id, nlohmann::json params, Steady::time_point deadline);
  // Shuts the socket down and closes it; a pending operation ends.
  void close();

  struct Socket;  // the io_context and the WebSocket stream (gateway_socket.hpp)

 private:
  explicit Connection(std::unique_ptr<Socket> socket);
  std::unique_ptr<Socket> socket_;
};

// True exactly when GET `target` on host:port answers 2xx by the deadline.
bool healthy(const std::string& host, std::uint16_t port, const std::string& target, Steady::time_point deadline);

}  // namespace ambrel_brain::gateway::wire

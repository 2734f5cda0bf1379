// The gateway's readiness check: GET over plain HTTP (gateway_wire.hpp).
#include <boost/beast/http.hpp>

#include "ambrel_brain/gateway_socket.hpp"

namespace ambrel_brain::gateway::wire {

namespace http = beast::http;

// Opens a fresh TCP connection, sends one GET with an empty body and reads only the response
// header. Any connect, write, read or timeout failure returns false instead of throwing.
bool healthy(const std::string& host, std::uint16_t port, const std::string& target, Steady::time_point deadline) {
  asio::io_context ioc{1};
  Url u{host, std::to_string(port), target};
  tcp::socket socket(ioc);
  if (open_tcp(ioc, socket, u, deadline)) return false;
  auto abort = [&] {
    beast::error_code ignored;
    socket.close(ignored);
  };

  http::request<http::empty_body> req{http::verb::get, u.target, 11};
  req.set(http::field::host, host_header(u));
  beast::error_code ec;
  bool done = false;
  http::async_write(socket, req, [&](beast::error_code e, std::size_t) { ec = e, done = true; });
  if (!run_until(ioc, done, deadline, abort) || ec) return false;

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  done = false;
  http::async_read_header(socket, buffer, parser, [&](beast::error_code e, std::size_t) { ec = e, done = true; });
  if (!run_until(ioc, done, deadline, abort) || ec) return false;
  // The socket is closed once the header is in, so the body is never read.
  abort();
  auto status = parser.get().result_int();
  // Only a 2xx status counts as ready: 200, 204 and 299 pass, while 301 and 503 do not.
  return status >= 200 && status <= 299;
}

}  // namespace ambrel_brain::gateway::wire

/*
 * Serves one accepted socket: it reads a single HTTP request, then answers a WebSocket upgrade
 * with a 307 or accepts it and runs serve_ws, and answers any other request with the /health
 * status or 404. The options are copied once, when the request has been read.
 */
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "fakes/gateway_state.hpp"

namespace fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

void serve_connection(Gateway::State& st, tcp::socket s) {
  // The socket leaves the set before it is closed, so the fake's stop never
  // shuts down a descriptor number that was already reused.
  int fd = s.native_handle();
  // This can run twice on the WebSocket path. Erasing a descriptor that is already gone does
  // nothing.
  auto unregister = [&] {
    std::lock_guard l(st.m);
    st.open_fds.erase(fd);
  };
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  beast::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  http::read(s, buf, req, ec);
  if (!ec) {
    // One snapshot per connection, so a configure call made mid-connection does not change this
    // one.
    auto opt = st.snapshot();
    if (websocket::is_upgrade(req)) {
      bool redirect = false;
      int hop = 0;
      {
        std::lock_guard l(st.m);
        // The shared counter is read and bumped under the lock. With redirects = 2, the first two
        // upgrades get "/hop1" and "/hop2" and the third is accepted.
        if (st.redirected < opt.redirects) redirect = true, hop = ++st.redirected;
      }
      if (redirect) {
        http::response<http::empty_body> res{http::status::temporary_redirect, req.version()};
        res.set(http::field::location, "/hop" + std::to_string(hop));
        http::write(s, res, ec);
      } else {
        // The socket moves into the stream, so the final is_open check is false on this path and
        // the close happens through next_layer.
        WsStream ws(std::move(s));
        ws.accept(req, ec);
        if (!ec) {
          {
            std::lock_guard l(st.m);
            ++st.connections;
          }
          serve_ws(st, ws, opt);
        }
        // The descriptor is unregistered before it is closed, as the comment at the top of the
        // function requires.
        unregister();
        beast::error_code ignored;
        ws.next_layer().close(ignored);
      }
    } else {
      http::response<http::string_body> res{
          req.target() == "/health" ? static_cast<http::status>(opt.health_status) : http::status::not_found,
          req.version()};
      // A body is set only for statuses that may carry one. A configured 204, 304 or 1xx answers
      // with no body.
      if (res.result_int() >= 200 && res.result() != http::status::no_content &&
          res.result() != http::status::not_modified)
        res.body() = "{\"ok\":true}";
      res.prepare_payload();
      http::write(s, res, ec);
    }
  }
  unregister();
  beast::error_code ignored;
  if (s.is_open()) s.close(ignored);
}

}  // namespace fakes

// What the units of a link connection's wire (wire.hpp) share: the guard
// between the WebSocket layer and TLS, and the streams. The WebSocket layer's
// templates take long to compile, so its operations are compiled in units of
// their own: the upgrade in wire_accept.cpp, reading in wire_read.cpp,
// writing in wire_write.cpp, and the TLS handshake with the rest in wire.cpp.
// Included by those four only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "duvovo_zazi/channel/wire.hpp"
#include "duvovo_zazi/channel/ws_frames.hpp"
#include "duvovo_zazi/tls/stream.hpp"

namespace duvovo_zazi::channel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Tls = tls::Stream;

// The completion of every awaited operation: its error as a value.
inline constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// The plain WebSocket bytes between the WebSocket layer and TLS, followed in
// both directions. A single frame from the node larger than `Wire::kFrameMax`
// fails the read (the WebSocket layer has no per-frame limit of its own), and a
// close frame the WebSocket layer would send on a failure of the node's
// (a message too big, a text that is not UTF-8, a protocol breach) is not
// sent: such a connection ends silently. A close frame that answers the
// node's own close goes out as usual.
class Guarded {
 public:
  using executor_type = Tls::executor_type;

  Guarded(tcp::socket socket, asio::ssl::context& tls) : tls_(std::move(socket), tls.native_handle()) {}

  executor_type get_executor() { return tls_.get_executor(); }
  Tls& next_layer() { return tls_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(Wire::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& buffers) {
          tls_.async_read_some(
              buffers, [this, buffers, handler = std::move(handler)](Wire::error_code ec, std::size_t n) mutable {
                if (!follow(from_node_, buffers, n)) ec = asio::error::message_size, n = 0;
                std::move(handler)(ec, n);
              });
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(Wire::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          if (to_node_.at_frame_start() && !from_node_.saw_close() && opens_close(buffers)) {
            // Reported as written; the WebSocket layer then tears the connection down.
            std::size_t n = asio::buffer_size(buffers);
            asio::post(tls_.get_executor(),
                       [handler = std::move(handler), n]() mutable { std::move(handler)(Wire::error_code{}, n); });
            return;
          }
          tls_.async_write_some(
              buffers, [this, buffers, handler = std::move(handler)](Wire::error_code ec, std::size_t n) mutable {
                follow(to_node_, buffers, n);
                std::move(handler)(ec, n);
              });
        },
        token, buffers);
  }

 private:
  // Feeds the first `n` bytes of `buffers` to `scanner`.
  template <class Buffers>
  static bool follow(FrameScanner& scanner, const Buffers& buffers, std::size_t n) {
    for (auto it = asio::buffer_sequence_begin(buffers); n > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b(*it);
      std::size_t take = std::min(n, b.size());
      if (!scanner.feed(b.data(), take)) return false;
      n -= take;
    }
    return !scanner.failed();
  }
  template <class Buffers>
  static bool opens_close(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b(*it);
      if (b.size() > 0) return (*static_cast<const unsigned char*>(b.data()) & 0x0f) == FrameScanner::close_opcode;
    }
    return false;
  }

  Tls tls_;
  FrameScanner from_node_{Wire::kFrameMax};
  FrameScanner to_node_;
};

// After a closing handshake, or in place of a close frame not sent: the
// connection simply ends.
template <class Handler>
void async_teardown(beast::role_type, Guarded& stream, Handler&& handler) {
  Wire::error_code ignored;
  stream.next_layer().next_layer().close(ignored);
  asio::post(stream.get_executor(),
             [h = std::forward<Handler>(handler)]() mutable { std::move(h)(Wire::error_code{}); });
}

struct Wire::Streams {
  Streams(tcp::socket socket, asio::ssl::context& tls) : ws(std::move(socket), tls) {}
  // Without permessage-deflate: the link never negotiates it (the stream
  // accepts it only when told to), so its code is left out of the build.
  websocket::stream<Guarded, false> ws;
};

}  // namespace duvovo_zazi::channel

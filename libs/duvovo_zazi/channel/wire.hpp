// One link connection's wire as the session sees it: TLS on the accepted
// socket, the WebSocket above it, and between the two the guard that follows
// the frames in both directions (a single frame from the node larger than
// `kFrameMax` fails the read; a close frame the WebSocket layer would send on a
// failure of the node's is not sent, so such a connection ends silently; a
// close frame that answers the node's own close goes out as usual).
//
// Its operations are plain awaitables, so that the WebSocket layer's templates
// are compiled in the wire's own units (wire_streams.hpp) and the session's
// units only await them. Implemented in wire.cpp, wire_accept.cpp,
// wire_read.cpp and wire_write.cpp.
//
// Thread safety: none of its own, like the streams it holds. Every operation
// is started, and completes, on the socket's executor (the connection's
// strand); one read and one write may be outstanding at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

namespace boost::asio::ssl {
class context;
}

namespace duvovo_zazi::channel {

class Wire {
 public:
  using error_code = boost::system::error_code;
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  static constexpr std::uint64_t kFrameMax = 16 * 1024 * 1024;

  // The server side of a connection accepted on `socket`, with TLS configured
  // by `tls` (which must outlive the wire).
  Wire(socket_type socket, boost::asio::ssl::context& tls);
  ~Wire();
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  executor_type get_executor();
  // The TCP socket under TLS (options, closing).
  socket_type& socket();

  // The TLS handshake as the server.
  boost::asio::awaitable<error_code> handshake();
  // The WebSocket upgrade of the node's request.
  boost::asio::awaitable<error_code> accept();
  // The next message, whole, into `into` (appended); `got_text` then says
  // whether it was a text message. A close by the node reads as
  // `boost::beast::websocket::error::closed`. After `read_start`, the rest of
  // the message it started.
  boost::asio::awaitable<error_code> read(boost::beast::flat_buffer& into);
  // The start of the next message: as many of its first bytes as `into`
  // holds, and how many came. `got_text` then says what it is, and
  // `message_done` whether that was all of it.
  boost::asio::awaitable<std::pair<error_code, std::size_t>> read_start(boost::asio::mutable_buffer into);
  bool got_text() const;
  bool message_done() const;
  // One text message.
  boost::asio::awaitable<error_code> write_text(std::string_view text);

  // The largest message `read` accepts.
  void read_message_max(std::size_t bytes);
  // Whether a message written may be split into several frames.
  void auto_fragment(bool on);
  // Called on the strand for each ping, pong or close frame of the node as
  // the WebSocket layer answers it; `close` says which it was.
  void on_control(std::function<void(bool close)> callback);
  // The larger read-ahead of TLS, for an authenticated connection; its
  // buffers are then kept from read to read until `release_buffers`.
  void enlarge();
  // Lets the TLS buffers go unless they hold data or part of a record; the
  // next read or write allocates them again. True when they went.
  bool release_buffers();

 private:
  struct Streams;
  std::unique_ptr<Streams> streams_;
};

}  // namespace duvovo_zazi::channel

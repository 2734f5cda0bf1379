/*
 * Forwards the wire's plain operations to the WebSocket stream, which is held behind a pointer,
 * and reaches the lower layers by stepping down through `next_layer()`: WebSocket, then the guard,
 * then TLS, then the TCP socket.
 */
#include "duvovo_zazi/channel/wire.hpp"

#include "duvovo_zazi/channel/wire_streams.hpp"

namespace duvovo_zazi::channel {

Wire::Wire(socket_type socket, asio::ssl::context& tls) : streams_(std::make_unique<Streams>(std::move(socket), tls)) {}
Wire::~Wire() = default;

Wire::executor_type Wire::get_executor() { return streams_->ws.get_executor(); }
Wire::socket_type& Wire::socket() { return streams_->ws.next_layer().next_layer().next_layer(); }

asio::awaitable<Wire::error_code> Wire::handshake() {
  auto [ec] = co_await streams_->ws.next_layer().next_layer().async_handshake(as_result);
  co_return ec;
}

bool Wire::got_text() const { return streams_->ws.got_text(); }
bool Wire::message_done() const { return streams_->ws.is_message_done(); }
void Wire::read_message_max(std::size_t bytes) { streams_->ws.read_message_max(bytes); }
void Wire::auto_fragment(bool on) { streams_->ws.auto_fragment(on); }

void Wire::on_control(std::function<void(bool close)> callback) {
  // The control frame's payload is dropped. The callback learns only whether the frame was a
  // close, so a ping and a pong both report false.
  streams_->ws.control_callback([callback = std::move(callback)](websocket::frame_type kind, beast::string_view) {
    callback(kind == websocket::frame_type::close);
  });
}

void Wire::enlarge() { streams_->ws.next_layer().next_layer().enlarge(); }
bool Wire::release_buffers() { return streams_->ws.next_layer().next_layer().release(); }

}  // namespace duvovo_zazi::channel

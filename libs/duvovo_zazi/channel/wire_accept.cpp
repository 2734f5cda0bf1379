// The WebSocket upgrade on a link connection's wire (wire_streams.hpp says why
// this has a unit of its own).
#include "duvovo_zazi/channel/wire.hpp"

#include "duvovo_zazi/channel/wire_streams.hpp"

namespace duvovo_zazi::channel {

asio::awaitable<Wire::error_code> Wire::accept() {
  auto [ec] = co_await streams_->ws.async_accept(as_result);
  co_return ec;
}

}  // namespace duvovo_zazi::channel

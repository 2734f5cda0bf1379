// Reading a message of a link connection's wire (wire_streams.hpp says why
// this has a unit of its own).
#include "duvovo_zazi/channel/wire.hpp"

#include "duvovo_zazi/channel/wire_streams.hpp"

namespace duvovo_zazi::channel {

asio::awaitable<Wire::error_code> Wire::read(beast::flat_buffer& into) {
  auto [ec, n] = co_await streams_->ws.async_read(into, as_result);
  co_return ec;
}

}  // namespace duvovo_zazi::channel

// Reading messages of a link connection's wire (wire_streams.hpp says why
// this has a unit of its own).
#include "duvovo_zazi/channel/wire.hpp"

#include "duvovo_zazi/channel/wire_streams.hpp"

namespace duvovo_zazi::channel {

asio::awaitable<Wire::error_code> Wire::read(beast::flat_buffer& into) {
  auto [ec, n] = co_await streams_->ws.async_read(into, as_result);
  co_return ec;
}

asio::awaitable<std::pair<Wire::error_code, std::size_t>> Wire::read_start(asio::mutable_buffer into) {
  auto [ec, n] = co_await streams_->ws.async_read_some(into, as_result);
  co_return std::pair{ec, n};
}

}  // namespace duvovo_zazi::channel

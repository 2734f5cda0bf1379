// Writing a message on a link connection's wire (wire_streams.hpp says why
// this has a unit of its own).
#include "duvovo_zazi/channel/wire.hpp"

#include "duvovo_zazi/channel/wire_streams.hpp"

namespace duvovo_zazi::channel {

asio::awaitable<Wire::error_code> Wire::write_text(std::string_view text) {
  streams_->ws.text(true);
  auto [ec, n] = co_await streams_->ws.async_write(asio::buffer(text.data(), text.size()), as_result);
  co_return ec;
}

}  // namespace duvovo_zazi::channel

// The pairing exchange carried over a plain WebSocket: each message is one
// text frame holding one compact JSON object; other frames are skipped.
//
// `accept` serves connections side by side until one node is accepted, the
// code is exhausted (PairError Exhausted) or expires (Expired). Any other
// failure of one connection drops that connection and nothing else. A single
// connection is given at most `exchange_limit` (and never past the code's
// deadline); at most `pairing_places` are served at once, and a newcomer
// beyond that (or beyond `pairing_places_per_address` from its host) makes the
// oldest give way, so silent peers delay nobody. The attempts stay the code's.
#pragma once

#include <chrono>
#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "duvovo_zazi/pair.hpp"

namespace duvovo_zazi::handshake {

using boost::asio::ip::tcp;

inline constexpr std::chrono::seconds exchange_limit{15};
inline constexpr std::size_t pairing_places = 8, pairing_places_per_address = 4;

// Takes the bound listener and the host; the listener is closed when it returns.
boost::asio::awaitable<pair::Device> accept(tcp::acceptor listener, pair::Host host,
                                            std::chrono::steady_clock::duration per_connection = exchange_limit);
// One connection, up to the node's Confirm; throws what failed. The
// connection is dropped without a close frame when it returns.
boost::asio::awaitable<pair::Device> serve_one(tcp::socket socket, pair::Host& host,
                                               std::chrono::steady_clock::time_point limit);

}  // namespace duvovo_zazi::handshake

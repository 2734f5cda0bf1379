// The pairing exchange carried over a plain WebSocket: each message is one
// text frame holding one compact JSON object; other frames are skipped.
//
// `accept` serves connections one at a time until one node is accepted, the
// code is exhausted (PairError Exhausted) or expires (Expired). Any other
// failure of one connection drops that connection and nothing else. A single
// connection is given at most `exchange_limit` (and never past the code's
// deadline), so a peer that connects and stays silent cannot hold the code.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "duvovo_zazi/pair.hpp"

namespace duvovo_zazi::handshake {

using boost::asio::ip::tcp;

inline constexpr std::chrono::seconds exchange_limit{15};

// Takes the bound listener and the host; the listener is closed when it returns.
boost::asio::awaitable<pair::Device> accept(tcp::acceptor listener, pair::Host host,
                                            std::chrono::steady_clock::duration per_connection = exchange_limit);
// One connection, up to the node's Confirm; throws what failed. The
// connection is dropped without a close frame when it returns.
boost::asio::awaitable<pair::Device> serve_one(tcp::socket socket, pair::Host& host,
                                               std::chrono::steady_clock::time_point limit);

}  // namespace duvovo_zazi::handshake

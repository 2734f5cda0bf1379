// A node in C++ for the upload benchmark: TLS, WebSocket, the signed
// handshake, then one file uploaded in 1 MiB chunks. Prints the seconds from
// the offer to the stored answer (the digest is computed before).
// Usage: link_client PORT NODE_SEED_HEX FILE
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/hex.hpp"
#include "common/sha256.hpp"
#include "duvovo_zazi/frame/frame.hpp"
#include "duvovo_zazi/identity.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace duvovo_zazi;

namespace {

using Ws = websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>>;

channel::Frame receive(Ws& ws) {
  beast::flat_buffer buf;
  ws.read(buf);
  return channel::read(beast::buffers_to_string(buf.data()));
}

void send(Ws& ws, const channel::Frame& frame) {
  ws.text(true);
  ws.write(asio::buffer(channel::write(frame)));
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT NODE_SEED_HEX FILE\n", argv[0]);
    return 2;
  }
  auto seed_bytes = common::from_hex(argv[2]);
  if (!seed_bytes || seed_bytes->size() != 32) throw std::runtime_error("the seed is 32 bytes of hex");
  Bytes32 seed{};
  std::copy(seed_bytes->begin(), seed_bytes->end(), seed.begin());
  auto node = identity::Identity::from_secret(seed);
  const std::string path = argv[3];

  common::Sha256 hash;
  std::uint64_t size = 0;
  {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
      hash.update(block.data(), static_cast<std::size_t>(in.gcount()));
      size += static_cast<std::uint64_t>(in.gcount());
    }
  }
  const std::string sha = hash.hex();

  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_verify_mode(asio::ssl::verify_none);  // the welcome's signature proves the brain
  Ws ws(io, tls);
  asio::ip::tcp::resolver resolver(io);
  asio::connect(beast::get_lowest_layer(ws), resolver.resolve("127.0.0.1", argv[1]));
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  ws.auto_fragment(false);
  ws.write_buffer_bytes(1 << 16);  // masking goes through this buffer: small ones mean small TLS records
  ws.read_message_max(64 << 20);
  ws.handshake("127.0.0.1", "/link");

  auto challenge = receive(ws);
  const auto* c = challenge.as<channel::Frame::Challenge>();
  if (c == nullptr) throw std::runtime_error("no challenge");
  Bytes32 mine{};
  system_random(mine);
  channel::Frame::Auth auth;
  auth.device = {"bench-node", node.public_key(), pair::Role::Node};
  auth.nonce = mine;
  auth.signature = node.sign(c->nonce);
  send(ws, auth);
  auto welcome = receive(ws);
  const auto* w = welcome.as<channel::Frame::Welcome>();
  if (w == nullptr || !identity::verify(w->device.key, mine, w->signature)) throw std::runtime_error("no welcome");

  auto start = std::chrono::steady_clock::now();
  transfer::Artifact artifact{sha, "bench.bin", size};
  send(ws, channel::Frame::Offer{artifact});
  auto resume = receive(ws);
  const auto* r = resume.as<channel::Frame::Resume>();
  if (r == nullptr) throw std::runtime_error("no resume");
  std::uint64_t at = r->reply.kind == transfer::Reply::Kind::Need ? r->reply.from : size;
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(at));
  std::string message(8 + (1 << 20), '\0');
  ws.binary(true);
  while (at < size) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(1 << 20, size - at));
    for (int i = 0; i < 8; ++i) message[static_cast<std::size_t>(i)] = static_cast<char>((at >> (56 - 8 * i)) & 0xff);
    in.read(message.data() + 8, static_cast<std::streamsize>(n));
    ws.write(asio::buffer(message.data(), 8 + n));
    at += n;
  }
  send(ws, channel::Frame::Complete{sha});
  auto stored = receive(ws);
  const auto* s = stored.as<channel::Frame::Stored>();
  if (s == nullptr || s->outcome.kind != transfer::Outcome::Kind::Stored) throw std::runtime_error("not stored");
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.3f\n", secs);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "link_client: %s\n", e.what());
  return 1;
}

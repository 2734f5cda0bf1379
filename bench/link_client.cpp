// A node in C++ for the link benchmarks: TLS, WebSocket and the signed
// handshake, then one of these runs:
//   upload PORT SEED FILE [CHUNK_MIB [hold]]
//       one file uploaded in chunks of CHUNK_MIB (default 1); prints the seconds
//       from the offer to the stored answer (the digest is computed before).
//       With "hold" the connection then stays open until standard input ends.
//   deliver PORT SEED KEYS ROUNDS
//       per round, from two connections: an item whose payload has KEYS keys,
//       and a 10-key item sent as soon as the large one is written; prints the
//       milliseconds from each send to its `ack` (median, min and max).
//   state PORT SEED WHAT COUNT
//       COUNT `state` requests one after another; prints the reply's size and
//       the milliseconds per round trip (median, min and max). With COUNT 0,
//       one request, and the reply as it came.
//   idle PORT SEED COUNT
//       COUNT authenticated connections that send nothing; prints "ready" once
//       all are welcomed and holds them until standard input ends.
//   uploads PORT SEED COUNT SIZE_MIB CHUNK_MIB
//       COUNT authenticated connections; prints "ready" once all are welcomed;
//       at the first line of standard input each uploads SIZE_MIB of bytes of
//       its own in chunks of CHUNK_MIB, one connection after another; prints
//       "uploaded", and holds them until standard input ends.
//   tls PORT FILE
//       no link: raw TLS to PORT, the file written in 1 MiB pieces; prints the
//       wall-clock time (ns since the epoch) at the end of the handshake, and
//       holds the connection until standard input ends.
// SEED is the node's Ed25519 seed in hex.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "common/hex.hpp"
#include "common/sha256.hpp"
#include "duvovo_zazi/frame/frame.hpp"
#include "duvovo_zazi/identity.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace duvovo_zazi;
using Clock = std::chrono::steady_clock;

namespace {

using Ws = websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>>;

asio::io_context io;
asio::ssl::context tls(asio::ssl::context::tls_client);

channel::Frame receive(Ws& ws) {
  beast::flat_buffer buf;
  ws.read(buf);
  return channel::read(beast::buffers_to_string(buf.data()));
}

void send(Ws& ws, const channel::Frame& frame) {
  ws.text(true);
  ws.write(asio::buffer(channel::write(frame)));
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// "median M ms (min A, max B)"
std::string spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return fmt::format("median {:.2f} ms (min {:.2f}, max {:.2f})", v[v.size() / 2], v.front(), v.back());
}

identity::Identity node_of(const char* hex) {
  auto seed_bytes = common::from_hex(hex);
  if (!seed_bytes || seed_bytes->size() != 32) throw std::runtime_error("the seed is 32 bytes of hex");
  Bytes32 seed{};
  std::copy(seed_bytes->begin(), seed_bytes->end(), seed.begin());
  return identity::Identity::from_secret(seed);
}

// A welcomed connection.
std::unique_ptr<Ws> connect(const char* port, const identity::Identity& node) {
  auto ws = std::make_unique<Ws>(io, tls);
  asio::ip::tcp::resolver resolver(io);
  asio::connect(beast::get_lowest_layer(*ws), resolver.resolve("127.0.0.1", port));
  ws->next_layer().handshake(asio::ssl::stream_base::client);
  ws->auto_fragment(false);
  ws->write_buffer_bytes(1 << 16);  // masking goes through this buffer: small ones mean small TLS records
  ws->read_message_max(64 << 20);
  ws->handshake("127.0.0.1", "/link");

  auto challenge = receive(*ws);
  const auto* c = challenge.as<channel::Frame::Challenge>();
  if (c == nullptr) throw std::runtime_error("no challenge");
  Bytes32 mine{};
  system_random(mine);
  channel::Frame::Auth auth;
  auth.device = {"bench-node", node.public_key(), pair::Role::Node};
  auth.nonce = mine;
  auth.signature = node.sign(c->nonce);
  send(*ws, auth);
  auto welcome = receive(*ws);
  const auto* w = welcome.as<channel::Frame::Welcome>();
  if (w == nullptr || !identity::verify(w->device.key, mine, w->signature)) throw std::runtime_error("no welcome");
  return ws;
}

void wait_for_stdin_end() {
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
}

// Offers an artifact of `size` bytes and sends the chunks it asks for, each
// filled by `fill(into, offset, bytes)`; returns once it is stored.
void send_artifact(Ws& ws, const std::string& name, const std::string& sha, std::uint64_t size, std::size_t chunk,
                   const std::function<void(char*, std::uint64_t, std::size_t)>& fill) {
  transfer::Artifact artifact{sha, name, size};
  send(ws, channel::Frame::Offer{artifact});
  auto resume = receive(ws);
  const auto* r = resume.as<channel::Frame::Resume>();
  if (r == nullptr) throw std::runtime_error("no resume");
  std::uint64_t at = r->reply.kind == transfer::Reply::Kind::Need ? r->reply.from : size;
  std::string message(8 + chunk, '\0');
  ws.binary(true);
  while (at < size) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, size - at));
    for (int i = 0; i < 8; ++i) message[static_cast<std::size_t>(i)] = static_cast<char>((at >> (56 - 8 * i)) & 0xff);
    fill(message.data() + 8, at, n);
    ws.write(asio::buffer(message.data(), 8 + n));
    at += n;
  }
  send(ws, channel::Frame::Complete{sha});
  auto stored = receive(ws);
  const auto* s = stored.as<channel::Frame::Stored>();
  if (s == nullptr || s->outcome.kind != transfer::Outcome::Kind::Stored) throw std::runtime_error("not stored");
}

int upload(const char* port, const identity::Identity& node, const std::string& path, std::size_t chunk, bool hold) {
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
  auto ws = connect(port, node);

  auto start = Clock::now();
  std::ifstream in(path, std::ios::binary);
  send_artifact(*ws, "bench.bin", sha, size, chunk, [&](char* into, std::uint64_t at, std::size_t n) {
    in.seekg(static_cast<std::streamoff>(at));
    in.read(into, static_cast<std::streamsize>(n));
  });
  std::printf("%.3f\n", std::chrono::duration<double>(Clock::now() - start).count());
  std::fflush(stdout);
  if (hold) wait_for_stdin_end();
  return 0;
}

channel::Frame::Deliver item_of(const std::string& id, int keys) {
  queue::Item item;
  item.id = id;
  item.kind = "bench.nothing";
  common::json::Json payload = common::json::Json::object();
  for (int k = 0; k < keys; ++k) payload[fmt::format("k{:06}", k)] = k;
  item.payload = payload;
  return {item};
}

// Reads until the ack of `id`; throws on a reject.
void wait_ack(Ws& ws, const std::string& id) {
  for (;;) {
    auto f = receive(ws);
    if (const auto* a = f.as<channel::Frame::Ack>(); a && a->id == id) return;
    if (const auto* r = f.as<channel::Frame::Reject>(); r && r->id == id)
      throw std::runtime_error("rejected: " + r->reason);
  }
}

int deliver(const char* port, const identity::Identity& node, int keys, int rounds) {
  auto large = connect(port, node);
  auto small = connect(port, node);
  const std::string run = std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  std::vector<double> large_ms, small_ms;
  for (int round = 0; round < rounds; ++round) {
    auto big = channel::write(item_of(fmt::format("large-{}-{}", run, round), keys));
    auto little = channel::write(item_of(fmt::format("small-{}-{}", run, round), 10));
    std::thread other;
    auto t0 = Clock::now();
    large->text(true);
    large->write(asio::buffer(big));
    // The large item is on its way: the small one goes now, from the other node.
    other = std::thread([&] {
      auto t1 = Clock::now();
      small->text(true);
      small->write(asio::buffer(little));
      wait_ack(*small, fmt::format("small-{}-{}", run, round));
      small_ms.push_back(ms_since(t1));
    });
    wait_ack(*large, fmt::format("large-{}-{}", run, round));
    large_ms.push_back(ms_since(t0));
    other.join();
  }
  std::printf("%d keys (%.1f MB): ack %s; 10 keys from another node meanwhile: ack %s\n", keys,
              static_cast<double>(channel::write(item_of("x", keys)).size()) / 1e6, spread(large_ms).c_str(),
              spread(small_ms).c_str());
  return 0;
}

int state(const char* port, const identity::Identity& node, const std::string& what, int count) {
  auto ws = connect(port, node);
  if (count == 0) {  // the reply itself
    send(*ws, channel::Frame::State{what});
    beast::flat_buffer buf;
    ws->read(buf);
    std::printf("%s\n", beast::buffers_to_string(buf.data()).c_str());
    return 0;
  }
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    send(*ws, channel::Frame::State{what});
    beast::flat_buffer buf;
    ws->read(buf);
    ms.push_back(ms_since(t0));
    bytes = buf.size();
  }
  std::printf("state %s: %zu bytes, %s\n", what.c_str(), bytes, spread(ms).c_str());
  return 0;
}

// Raw TLS, no link: the file written in 1 MiB pieces, each one TLS write.
int raw_tls(const char* port, const std::string& path) {
  asio::ssl::stream<asio::ip::tcp::socket> s(io, tls);
  asio::ip::tcp::resolver resolver(io);
  asio::connect(s.next_layer(), resolver.resolve("127.0.0.1", port));
  s.handshake(asio::ssl::stream_base::client);
  auto started = std::chrono::system_clock::now().time_since_epoch();
  std::ifstream in(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
    asio::write(s, asio::buffer(block.data(), static_cast<std::size_t>(in.gcount())));
  std::printf("%lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(started).count()));
  std::fflush(stdout);
  wait_for_stdin_end();  // held open until the reader has everything
  return 0;
}

int idle(const char* port, const identity::Identity& node, int count) {
  std::vector<std::unique_ptr<Ws>> held;
  for (int i = 0; i < count; ++i) held.push_back(connect(port, node));
  std::printf("ready\n");
  std::fflush(stdout);
  wait_for_stdin_end();
  return 0;
}

// Connection i uploads `size` bytes that differ from the others' in their
// first eight: the inbox keeps one copy of equal files.
int uploads(const char* port, const identity::Identity& node, int count, std::size_t size, std::size_t chunk) {
  std::vector<std::unique_ptr<Ws>> held;
  for (int i = 0; i < count; ++i) held.push_back(connect(port, node));
  std::printf("ready\n");
  std::fflush(stdout);
  std::string go;
  if (!std::getline(std::cin, go)) return 0;
  std::string bytes(size, '\0');
  for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<char>((k * 2654435761u) >> 13);
  for (int i = 0; i < count; ++i) {
    for (int b = 0; b < 8; ++b) bytes[static_cast<std::size_t>(b)] = static_cast<char>((i >> (8 * b)) & 0xff);
    common::Sha256 hash;
    hash.update(bytes.data(), bytes.size());
    send_artifact(*held[static_cast<std::size_t>(i)], fmt::format("bench-{}.bin", i), hash.hex(), bytes.size(), chunk,
                  [&](char* into, std::uint64_t at, std::size_t n) { std::copy_n(bytes.data() + at, n, into); });
  }
  std::printf("uploaded\n");
  std::fflush(stdout);
  wait_for_stdin_end();
  return 0;
}

}  // namespace

int main(int argc, char** argv) try {
  tls.set_verify_mode(asio::ssl::verify_none);  // the welcome's signature proves the brain
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "upload" && (argc >= 5 && argc <= 7))
    return upload(argv[2], node_of(argv[3]), argv[4], (argc > 5 ? std::stoul(argv[5]) : 1) << 20,
                  argc > 6 && std::string(argv[6]) == "hold");
  if (mode == "deliver" && argc == 6) return deliver(argv[2], node_of(argv[3]), std::stoi(argv[4]), std::stoi(argv[5]));
  if (mode == "state" && argc == 6) return state(argv[2], node_of(argv[3]), argv[4], std::stoi(argv[5]));
  if (mode == "idle" && argc == 5) return idle(argv[2], node_of(argv[3]), std::stoi(argv[4]));
  if (mode == "tls" && argc == 4) return raw_tls(argv[2], argv[3]);
  if (mode == "uploads" && argc == 7)
    return uploads(argv[2], node_of(argv[3]), std::stoi(argv[4]), std::stoul(argv[5]) << 20, std::stoul(argv[6]) << 20);
  std::fprintf(stderr,
               "usage: %s upload PORT SEED FILE [CHUNK_MIB [hold]] | deliver PORT SEED KEYS ROUNDS |"
               " state PORT SEED WHAT COUNT | idle PORT SEED COUNT | uploads PORT SEED COUNT SIZE_MIB CHUNK_MIB |"
               " tls PORT FILE\n",
               argv[0]);
  return 2;
} catch (const std::exception& e) {
  std::fprintf(stderr, "link_client: %s\n", e.what());
  return 1;
}

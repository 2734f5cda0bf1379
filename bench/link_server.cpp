// A link server for benchmarks: the daemon's accept loop with a trusted node,
// an inbox in the given folder and a queue that takes everything.
// Usage: [THREADS=n] link_server INBOX_DIR NODE_KEY_HEX BRAIN_SEED_HEX (threads: one per core by default)
// Prints the port it listens on (127.0.0.1), then serves until killed.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/hex.hpp"
#include "common/runtime.hpp"
#include "duvovo_zazi/channel/channel.hpp"
#include "duvovo_zazi/tls/tls.hpp"

namespace asio = boost::asio;
using namespace duvovo_zazi;

namespace {

Bytes32 key32(const char* text) {
  Bytes32 out{};
  auto bytes = pair::hexvec::read(common::json::parse(std::string("\"") + text + "\""));
  if (bytes.size() != out.size()) throw std::runtime_error("expected 32 bytes of hex");
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s INBOX_DIR NODE_KEY_HEX BRAIN_SEED_HEX\n", argv[0]);
    return 2;
  }
  auto identity = std::make_shared<identity::Identity>(identity::Identity::from_secret(key32(argv[3])));
  auto c = std::make_shared<channel::Server>();
  c->tls = tls::server_config(*identity);
  c->identity = identity;
  c->own = {"bench", identity->public_key(), pair::Role::Brain};
  c->trust = std::make_shared<channel::TrustedList>(trust::Trust{{{{"node", key32(argv[2]), pair::Role::Node}, 0}}});
  c->snapshots = channel::Snapshots::make();
  c->inbox = std::make_shared<transfer::Inbox>(argv[1]);
  c->answers = std::make_shared<channel::Answers>();
  c->deliver = [](const queue::Item&) { return std::optional<std::string>(); };
  c->commands = [](const std::string&, const std::string&) { return std::optional<std::string>(); };
  common::block_on(
      [](std::shared_ptr<const channel::Server> c) -> asio::awaitable<void> {
        asio::ip::tcp::acceptor acceptor(co_await asio::this_coro::executor, {asio::ip::make_address("127.0.0.1"), 0});
        std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
        std::fflush(stdout);
        co_await channel::serve(acceptor, c);
      }(c),
      std::getenv("THREADS") ? static_cast<unsigned>(std::atoi(std::getenv("THREADS"))) : 0);
  return 0;
}

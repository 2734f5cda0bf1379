/*
 * Runs the pair command on the brain. It loads or makes this Mac's identity, opens a Host with a
 * fresh code, advertises itself if it can, prints the code and waits on the pairing port for one
 * node. The accepted node is added to the trusted list on disk, and the Mac's public key is
 * printed for the PC. The pairing port is the link port plus one.
 */
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/out.hpp"
#include "duvovo_zazi/beacon/discover.hpp"
#include "duvovo_zazi/commands.hpp"
#include "duvovo_zazi/handshake.hpp"
#include "duvovo_zazi/link.hpp"

namespace duvovo_zazi::commands {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace out = common::out;

asio::awaitable<void> pair(const dedivu_duze::config::Config& settings, std::filesystem::path state) {
  // Checked first, so a refused port never creates a key. 65535 plus one would wrap to 0, which
  // binds any free port.
  if (settings.link_port == 65535)
    throw std::runtime_error("порт связи 65535: для порта сопряжения (на единицу больше) места нет");
  const std::uint16_t pairing_port = settings.link_port + 1;

  auto identity = dedivu_duze::link::identity(state);
  auto own = dedivu_duze::link::device_as(identity, pair::Role::Brain);
  auto host = pair::Host::open(own, std::chrono::steady_clock::now());

  // Advertises the link port (not the pairing port) until the command ends,
  // whichever way it ends. The code is never advertised.
  std::optional<discover::Beacon> beacon;
  const std::string name = dedivu_duze::link::machine_name();
  // A failure to advertise is only reported, and pairing goes on by address. The optional stops
  // the beacon on any exit, including an exception.
  try {
    beacon.emplace(discover::Beacon::start(name, settings.link_port));
    out::line("мак виден в локальной сети как «{}»", name);
  } catch (const std::exception& e) {
    out::line("объявить себя в сети не вышло ({}) — введите адрес на ПК руками", e.what());
  }
  out::line("код сопряжения: {}", host.code().human());
  out::line("введите его на ПК; порт {}, действует 5 минут", pairing_port);
  out::line("");

  tcp::acceptor listener(co_await asio::this_coro::executor);
  tcp::endpoint at(asio::ip::address_v4::any(), pairing_port);
  listener.open(at.protocol());
  listener.set_option(tcp::acceptor::reuse_address(true));
  listener.bind(at);
  listener.listen();
  pair::Device node = co_await handshake::accept(std::move(listener), std::move(host));

  // The trusted list is read only after a node is accepted; the node is added with wall-clock time
  // and the list is written back.
  auto list = dedivu_duze::link::load_trust(state);
  list.add(node, std::chrono::system_clock::now());
  dedivu_duze::link::save_trust(state, list);

  out::line("сопряжено: {} ({})", node.name, node.fingerprint());
  out::line("ключ этого мака для ПК: {}", dedivu_duze::link::to_hex(identity.public_key()));
}

}  // namespace duvovo_zazi::commands

// `virezov serve` run as a process over a temporary home and state folder.
#include <poll.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "common/child.hpp"
#include "duvovo_zazi/identity.hpp"
#include "duvovo_zazi/trust.hpp"
#include "support/testsupport.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::TempDir;

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

bool port_open(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  return !ec;
}

struct Daemon {
  TempDir home, state, data;
  std::uint16_t port = free_port();
  std::optional<common::child::Child> child;
  std::string out;

  Daemon() {
    testsupport::write_file(state / "ambrel.json",
                            R"({"mode":"standalone","workspace":")" + (home / "w").string() + R"(","data_dir":")" +
                                data.path().string() + R"(","link_port":)" + std::to_string(port) + "}");
    std::filesystem::create_directories(state / "manifests");  // no components: nothing is started
  }
  void trust_one() {
    duvovo_zazi::trust::Trust list;
    list.add(duvovo_zazi::pair::Device{"laptop", duvovo_zazi::identity::Identity::generate().public_key(),
                                       duvovo_zazi::pair::Role::Node},
             std::chrono::system_clock::now());
    list.save(state / "trusted.json");
  }
  void start() {
    common::child::Command cmd{testsupport::virezov(), {"serve"}};
    cmd.env = {{"HOME", home.path().string()},
               {"USERPROFILE", std::nullopt},
               {"AMBREL_STATE_DIR", state.path().string()},
               {"COMPUTERNAME", "test-mac"},
               {"VIREZOV_KEYCHAIN_FILE", (home / "keychain").string()}};
    cmd.out = common::child::Stdio::Pipe;
    cmd.err = common::child::Stdio::Pipe;
    child.emplace(common::child::spawn(cmd));
  }
  // Reads standard output until it holds `text` (or 30 s pass).
  bool wait_for(const std::string& text) {
    auto fd = child->take_stdout();
    auto end = std::chrono::steady_clock::now() + 30s;
    bool found = false;
    while (!(found = out.find(text) != std::string::npos) && std::chrono::steady_clock::now() < end) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    stdout_fd = std::move(fd);
    return found;
  }
  common::child::Fd stdout_fd;
};

TEST(Serve, WithoutATrustedDeviceItWaitsAndOpensNoPort) {
  Daemon d;
  d.start();
  ASSERT_TRUE(d.wait_for("нет ни одного доверенного устройства — жду `virezov pair`\n")) << d.out;
  EXPECT_FALSE(port_open(d.port));
  d.child->kill();
}

TEST(Serve, WithOneTrustedDeviceItListensOnTheLinkPort) {
  Daemon d;
  d.trust_one();
  d.start();
  std::string line = "мозг test-mac слушает на " + std::to_string(d.port) + "; доверенных устройств: 1\n";
  ASSERT_TRUE(d.wait_for(line)) << d.out;
  EXPECT_TRUE(d.out.starts_with("умения агента обновлены: ")) << d.out;
  EXPECT_TRUE(port_open(d.port));
  // The queue is opened right after the listener.
  for (int i = 0; i < 200 && !std::filesystem::is_directory(d.data / "work"); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(std::filesystem::is_directory(d.data / "work"));
  EXPECT_TRUE(std::filesystem::is_directory(d.data / "inbox"));
  d.child->kill();
}

TEST(Serve, ATakenLinkPortEndsItWithStatus1) {
  Daemon d;
  d.trust_one();
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, {asio::ip::address_v4::any(), d.port});
  d.start();
  auto exit = d.child->wait_for(60s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 1);
}

}  // namespace

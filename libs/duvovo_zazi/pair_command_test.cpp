#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "duvovo_zazi/commands.hpp"
#include "support/testsupport.hpp"

namespace duvovo_zazi::commands {
namespace duvovo_zazi_pair_command_test {

// The settings reader refuses this port; a record made in code must not wrap
// the pairing port around to 0 (any free port).
TEST(PairCommand, RefusesALinkPortWithNoPortAboveIt) {
  testsupport::TempDir dir;
  auto settings = dedivu_duze::config::Config::defaults();
  settings.link_port = 65535;
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, pair(settings, dir.path()), [&](std::exception_ptr e) { failure = e; });
  io.run();
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "порт связи 65535: для порта сопряжения (на единицу больше) места нет");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "link.key"));
}

}  // namespace duvovo_zazi_pair_command_test
}  // namespace duvovo_zazi::commands

/*
 * Checks the joined table's names against every kind this build handles, and that join refuses two
 * tables naming the same kind.
 */
#include "serve/kinds.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/testsupport.hpp"

namespace serve_kinds_test {

// The daemon's table is the libraries' tables joined: every kind this build
// handles, each from the library that owns its work.
TEST(WorkKinds, TheDaemonJoinsEveryLibrarysTable) {
  boost::asio::io_context io;
  testsupport::TempDir dir;
  virezov::Daemon daemon(io.get_executor(), dedivu_duze::config::Config{},
                         dedivu_duze::context::Context::under(dir.path(), common::Clock::system()));
  std::vector<std::string> names;
  // The expected list is alphabetical, not in join order, so the comparison relies on the table
  // iterating in name order.
  for (const auto& [name, handler] : virezov::work_kinds(daemon)) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"agent.message", "dashboard.forget", "dashboard.read", "guests.set",
                                             "meeting.remember", "models.set", "proxy.set", "secret.set",
                                             "telegram.allow", "transcribe"}));
}

TEST(WorkKinds, AKindNamedByTwoTablesIsRefused) {
  auto ok = [](const common::work::Task&, const common::work::Say&) { return true; };
  common::work::Kinds first{{"a", ok}, {"b", ok}}, second{{"c", ok}}, clash{{"b", ok}};
  // Tables {a, b} and {c} join into three kinds.
  EXPECT_EQ(virezov::join({first, second}).size(), 3u);
  // A second "b" throws logic_error rather than one handler silently replacing the other.
  EXPECT_THROW(virezov::join({first, clash}), std::logic_error);
}

}  // namespace serve_kinds_test

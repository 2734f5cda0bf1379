#include "dedivu_duze/components/process.hpp"

#include <gtest/gtest.h>

namespace dedivu_duze::process {
namespace {

TEST(ParseListener, FindsTheFirstListenerOfAnLsofListing) {
  const std::string header = "COMMAND   PID  USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n";
  struct Case {
    std::string text;
    std::optional<std::uint32_t> pid;
  };
  const Case cases[] = {
      {header + "node    4242 me   21u  IPv4 0x1      0t0  TCP 127.0.0.1:19100 (LISTEN)\n"
                "node    4343 me   22u  IPv6 0x2      0t0  TCP [::1]:19100 (LISTEN)\n",
       4242},
      {"", std::nullopt},
      {header, std::nullopt},
      {header + "node abc me\nnode 99999999999 me\nnode - me\nnode + me\nnode -7 me\nnode 12x me\nnode 77 me\n", 77},
      {"node\t+15\tme\r\n", 15},
      {"node ++15 me\nlonely\n\n   \nnode 4294967295 me\n", 4294967295u},
      {"node 4294967296 me\n", std::nullopt},
      {"x PID\nx 8", 8},  // a last line without a line end counts
  };
  for (const auto& c : cases) EXPECT_EQ(parse_listener(c.text), c.pid) << c.text;
}

}  // namespace
}  // namespace dedivu_duze::process

// `virezov pair` run as a process, with an independent node written in Python
// on the other end of the pairing port.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dedivu_duze/settings/config.hpp"
#include "duvovo_zazi/pair.hpp"
#include "duvovo_zazi/trust.hpp"
#include "support/testsupport.hpp"

namespace commands_pair_test {

using namespace testsupport;
using testing::MatchesRegex;
using Json = nlohmann::json;

// The Python node that plays the other side of the pairing.
const std::string node_script = std::string(VIREZOV_SOURCE_DIR) + "/libs/duvovo_zazi/testdata/pair_node.py";

// A port that was free a moment ago, with the one below it usable as the link port.
std::uint16_t free_port() {
  boost::asio::io_context io;
  for (;;) {
    // Port 0 lets the system pick a free port. The acceptor closes at the end of each pass, so the
    // port is only likely to stay free.
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::any(), 0});
    auto port = a.local_endpoint().port();
    // Ports 0 and 1 are skipped because the link port, one below, must not be 0.
    if (port > 1) return port;
  }
}

// Splits the text at newlines and drops anything after the last one, so "a\nb" gives only "a".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(text.substr(at, nl - at));
  return out;
}

class PairCommand : public testing::Test {
 protected:
  void SetUp() override {
    auto settings = dedivu_duze::config::Config::defaults();
    // Only the link port is set. The pairing port that the command prints is checked to be this
    // value plus one.
    settings.link_port = static_cast<std::uint16_t>(pairing_port - 1);
    settings.save(state / "ambrel.json");
  }

  // Runs `virezov pair` under the Python node's steps; the node's lines, then
  // the command's outcome last.
  std::vector<Json> pair(const std::string& steps) {
    // The script starts the binary itself and prints one JSON line per step, then one with the
    // command's status, stdout and stderr. COMPUTERNAME supplies the name the node sees for the
    // Mac.
    auto r = run({"/usr/bin/python3", node_script, "command", testsupport::virezov(), steps},
                 {{"AMBREL_STATE_DIR", state.string()},
                  {"HOME", dir.path().string()},
                  {"VIREZOV_KEYCHAIN_FILE", (dir / "keychain").string()},
                  {"VIREZOV_KEYCHAIN_MODE", std::nullopt},
                  {"COMPUTERNAME", "Мак на кухне"}});
    // This is the Python script's status; the command's own status is in the last JSON line.
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Json> out;
    for (const auto& l : lines(r.out)) out.push_back(Json::parse(l));
    return out;
  }

  TempDir dir;
  fs::path state = dir / "state";
  std::uint16_t pairing_port = free_port();
};

// The lines before the exchange: the beacon's (either outcome), the code, the port.
void expect_head(const std::vector<std::string>& out, std::uint16_t pairing_port) {
  ASSERT_GE(out.size(), 4u);
  // Either the beacon line or the line saying the announcement failed is accepted.
  EXPECT_THAT(out[0], MatchesRegex("мак виден в локальной сети как «Мак на кухне»|"
                                   "объявить себя в сети не вышло \\(.+\\) — введите адрес на ПК руками"));
  // Six digits, in two groups of three.
  EXPECT_THAT(out[1], MatchesRegex("код сопряжения: [0-9]{3} [0-9]{3}"));
  EXPECT_EQ(out[2], "введите его на ПК; порт " + std::to_string(pairing_port) + ", действует 5 минут");
  EXPECT_EQ(out[3], "");
}

TEST_F(PairCommand, PairsAPcAfterAWrongCodeAndRecordsIt) {
  // Three node steps (a close, a wrong code, a ping) give three lines, then the outcome. The wrong
  // code's brain tag does not check; the later one does.
  auto steps = pair(R"([{"mode":"close"},{"code":"wrong"},{"mode":"ping"}])");
  ASSERT_EQ(steps.size(), 4u);
  const Json& node = steps[2];
  const Json& done = steps[3];
  EXPECT_EQ(steps[1]["brain_tag_ok"], false);
  EXPECT_EQ(node["brain_tag_ok"], true) << node;
  EXPECT_EQ(node["brain"]["name"], "Мак на кухне");

  EXPECT_EQ(done["status"], 0) << done;
  EXPECT_EQ(done["stderr"], "");
  auto out = lines(done["stdout"]);
  expect_head(out, pairing_port);
  ASSERT_EQ(out.size(), 6u) << done["stdout"];  // the wrong code printed nothing

  duvovo_zazi::pair::Device expected{"ПК в кухне", {}, duvovo_zazi::pair::Role::Node};
  auto raw = node["node"]["key"].get<std::string>();
  // The node key comes as 64 hex characters, and each pair of characters becomes one of the 32 key
  // bytes.
  for (int i = 0; i < 32; ++i)
    expected.key[i] = static_cast<std::uint8_t>(std::stoi(raw.substr(2 * i, 2), nullptr, 16));
  EXPECT_EQ(out[4], "сопряжено: ПК в кухне (" + expected.fingerprint() + ")");
  EXPECT_EQ(out[5], "ключ этого мака для ПК: " + node["brain"]["key"].get<std::string>());

  auto list = duvovo_zazi::trust::Trust::load(state / "trusted.json");
  ASSERT_EQ(list.devices.size(), 1u);
  EXPECT_EQ(list.devices[0].device, expected);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // paired_at is in seconds since the epoch and must be within two minutes of now.
  EXPECT_NEAR(static_cast<double>(list.devices[0].paired_at), static_cast<double>(now.count()), 120);

  // A second run shows the same Mac key: the identity was kept.
  auto again = pair(R"([{}])");
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0]["brain"]["key"], node["brain"]["key"]);
  // The second pairing adds an entry instead of replacing the first.
  EXPECT_EQ(duvovo_zazi::trust::Trust::load(state / "trusted.json").devices.size(), 2u);
}

TEST_F(PairCommand, FiveWrongCodesExhaustIt) {
  // Five wrong codes, then a sixth connection that is dropped before any answer.
  auto steps = pair(R"([{"code":"wrong"},{"code":"wrong"},{"code":"wrong"},{"code":"wrong"},{"code":"wrong"},{}])");
  ASSERT_EQ(steps.size(), 7u);
  EXPECT_EQ(steps[5]["dropped"], "before answering");
  const Json& done = steps[6];
  EXPECT_EQ(done["status"], 1);
  EXPECT_EQ(done["stderr"], "Error: код исчерпан: 5 попыток израсходованы, сгенерируйте новый\n");
  auto out = lines(done["stdout"]);
  expect_head(out, pairing_port);
  // Only the four head lines appear: nothing is printed after the code, and no trust file is
  // created.
  EXPECT_EQ(out.size(), 4u);
  EXPECT_FALSE(fs::exists(state / "trusted.json"));
}

TEST_F(PairCommand, ABusyPairingPortEndsTheCommandAfterTheCode) {
  boost::asio::io_context io;
  // Holding the pairing port before the run makes the command fail after it has printed the code,
  // with status 1.
  boost::asio::ip::tcp::acceptor busy(io, {boost::asio::ip::address_v4::any(), pairing_port});
  auto steps = pair("[]");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0]["status"], 1);
  EXPECT_THAT(steps[0]["stderr"].get<std::string>(), testing::StartsWith("Error: "));
  expect_head(lines(steps[0]["stdout"]), pairing_port);
}

}  // namespace commands_pair_test

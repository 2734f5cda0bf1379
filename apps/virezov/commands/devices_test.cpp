// `devices` and `revoke` run as processes against a temporary state folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "duvovo_zazi/trust.hpp"
#include "support/testsupport.hpp"

namespace commands_devices_test {

using namespace testsupport;
using duvovo_zazi::Bytes32;
using duvovo_zazi::pair::Device;
using duvovo_zazi::pair::Role;
using duvovo_zazi::trust::Trust;

// A key with every byte set to fill, so each test device gets a different key.
Bytes32 key(std::uint8_t fill) {
  Bytes32 k;
  k.fill(fill);
  return k;
}

class TrustCommands : public testing::Test {
 protected:
  // Runs the binary with the given arguments, its state folder and HOME inside the temporary
  // directory.
  testsupport::Run command(std::vector<std::string> args) {
    args.insert(args.begin(), testsupport::virezov());
    return run(args, {{"AMBREL_STATE_DIR", state.string()}, {"HOME", dir.path().string()}});
  }
  TempDir dir;
  fs::path state = dir / "state";
  // The trust list file that both commands read and that revoke rewrites.
  fs::path file = state / "trusted.json";
};

TEST_F(TrustCommands, DevicesListsEveryEntryInFileOrder) {
  auto empty = command({"devices"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "список доверенных пуст\n");

  Trust list;
  // Each entry is a device with its pairing time of 1, 2 or 3.
  list.devices = {{{"Кухонный ПК", key(1), Role::Node}, 1},
                  {{"Мак", key(2), Role::Brain}, 2},
                  {{"a-name-of-twenty-five-chr", key(3), Role::Node}, 3}};
  list.save(file);
  auto r = command({"devices"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Names are padded to 20 characters, counted as characters and not UTF-8 bytes, then one space;
  // a 25-character name pushes the role right with a single space.
  EXPECT_EQ(r.out, list.devices[0].fingerprint() + "  Кухонный ПК          Node\n" +  //
                       list.devices[1].fingerprint() + "  Мак                  Brain\n" +
                       list.devices[2].fingerprint() + "  a-name-of-twenty-five-chr Node\n");
}

TEST_F(TrustCommands, RevokeRemovesByExactFingerprint) {
  Trust list;
  list.devices = {{{"pc", key(1), Role::Node}, 1}, {{"laptop", key(2), Role::Node}, 2}};
  list.save(file);
  const std::string fp = list.devices[0].fingerprint();
  std::string upper = fp;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string before = read_file(file);

  // Matching is exact and case-sensitive: both the uppercased fingerprint and an unknown one fail
  // with status 1 and leave the file byte for byte unchanged.
  for (const auto& wrong : {upper, std::string("0000-0000-0000-0000")}) {
    auto r = command({"revoke", wrong});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: такого устройства в списке нет: " + wrong + "\n");
    EXPECT_EQ(read_file(file), before);
  }

  auto r = command({"revoke", fp});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "отозвано: " + fp + "\n");
  // Only the matched device is removed; the other one stays.
  auto left = Trust::load(file);
  ASSERT_EQ(left.devices.size(), 1u);
  EXPECT_EQ(left.devices[0].device.name, "laptop");
}

TEST_F(TrustCommands, AFileThatDoesNotReadFailsBothCommands) {
  // An entry without a key: both commands fail with the parse error, naming the file and the
  // position.
  write_file(file, "{\"devices\":[{\"name\":\"pc\"}]}");
  for (const auto& args : {std::vector<std::string>{"devices"}, {"revoke", "0000-0000-0000-0000"}}) {
    auto r = command(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, testing::StartsWith("Error: " + file.string() + ": missing field `key` at line 1 column "));
  }
}

}  // namespace commands_devices_test

/*
 * Tests how identity() finds this Mac's link key. The key file comes first, in any spelling it
 * tolerates; the secret store is used when the file is absent or not text; a new key is made only
 * on first start. A present but unusable key, or a store that refuses or hangs, is an error rather
 * than a reason for a new key. The tests also cover the file fallback writer, the environment
 * order of machine_name and device_as. The LinkKey fixture gets the state folder and keychain_mode
 * from its keychain test base.
 */
#include "duvovo_zazi/link.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/hex.hpp"
#include "dedivu_duze/settings/secrets.hpp"
#include "dedivu_duze/settings/test_keychain.hpp"
#include "platform/keychain.hpp"
#include "platform/product.hpp"
#include "support/testsupport.hpp"

namespace duvovo_zazi::link {
namespace duvovo_zazi_link_test {

using namespace testsupport;
using duvovo_zazi::Bytes32;
using testing::HasSubstr;
namespace keychain = platform::keychain;
namespace secrets = dedivu_duze::secrets;

// A secret and the public key that identity() must derive from it. other_hex is a second,
// different 64-digit key, so a test can tell which source the key came from.
const std::string secret_hex = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f";
const std::string public_hex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const std::string other_hex = std::string(64, '7');

std::string public_of(const Identity& id) { return to_hex(id.public_key()); }

class LinkKey : public dedivu_duze::testing::KeychainTest {
 protected:
  // An ASSERT in a void helper only returns from the helper; the failure is still recorded and the
  // test goes on.
  void keychain_holds(const std::string& value) {
    ASSERT_TRUE(keychain::put(platform::product_id, key_item, value).ok());
  }
  // Gives nullopt when the lookup does not succeed, otherwise the stored text exactly as kept.
  std::optional<std::string> in_keychain() {
    auto a = keychain::find(platform::product_id, key_item);
    return a.ok() ? std::optional(a.value) : std::nullopt;
  }
  // Runs `identity()` with standard error captured.
  std::pair<std::string, std::string> load() {
    testing::internal::CaptureStderr();
    try {
      auto id = identity(state);
      return {public_of(id), testing::internal::GetCapturedStderr()};
    } catch (const std::exception& e) {
      auto err = testing::internal::GetCapturedStderr();
      return {std::string("error: ") + e.what(), err};
    }
  }

  fs::path key_file = state / "link.key";
};

TEST_F(LinkKey, TheKeyFileWinsInAnyOfItsForms) {
  // The store holds other_hex, so getting public_hex proves the file won. A trailing newline,
  // surrounding spaces with CRLF and uppercase digits are all accepted, and the empty standard
  // error shows nothing was printed.
  keychain_holds(other_hex);
  for (const std::string& text : {secret_hex, secret_hex + "\n", "  " + secret_hex + "\r\n", [] {
                                    std::string up = secret_hex;
                                    for (auto& c : up) c = static_cast<char>(std::toupper(c));
                                    return up;
                                  }()}) {
    write_file(key_file, text);
    EXPECT_EQ(load(), std::pair(public_hex, std::string())) << text;
  }
}

TEST_F(LinkKey, ACorruptKeyFileFailsWithoutAskingTheStore) {
  // With the store refusing, any message other than the file's corrupt-key error would show the
  // store was asked. The texts are one digit short, one digit too many, 64 non-hex letters and
  // empty.
  keychain_mode("refuse");  // would give its own error if it were asked
  for (const std::string& text : {secret_hex.substr(1), secret_hex + "0", std::string(64, 'g'), std::string()}) {
    write_file(key_file, text);
    EXPECT_EQ(load().first, "error: ключ связи в " + key_file.string() + " испорчен") << text;
  }
}

TEST_F(LinkKey, TheStoreDecidesWhenTheFileIsAbsentOrNotText) {
  keychain_holds(secret_hex + "\n");
  EXPECT_EQ(load(), std::pair(public_hex, std::string()));
  // Bytes that are not text make the file count as absent: the key still comes from the store, and
  // the file is left as it was.
  write_file(key_file, "\xff\xfe not text");
  EXPECT_EQ(load(), std::pair(public_hex, std::string()));
  EXPECT_EQ(read_file(key_file), "\xff\xfe not text");

  // A store item that is not a key is an error naming the item, not a reason to make a new one.
  keychain_holds("not a key");
  EXPECT_EQ(load().first, "error: ключ связи в хранилище испорчен: DUVOVO_ZAZI_KEY");
}

TEST_F(LinkKey, FirstStartKeepsANewKeyInTheStoreOnly) {
  // On first start the new key goes to the store only: no file is written and nothing appears on
  // standard error.
  auto [first, out] = load();
  ASSERT_THAT(first, testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(out, "");
  EXPECT_FALSE(fs::exists(key_file));
  auto stored = in_keychain();
  ASSERT_TRUE(stored);
  // The stored text decodes to a secret whose public key is the one load reported.
  EXPECT_EQ(public_of(Identity::from_secret([&] {
              Bytes32 s;
              auto raw = *common::from_hex(*stored);
              std::copy(raw.begin(), raw.end(), s.begin());
              return s;
            }())),
            first);
  EXPECT_EQ(load().first, first);  // the second start finds it
}

TEST_F(LinkKey, AStoreThatFailsNeverLeadsToANewKey) {
  keychain_mode("refuse");
  auto [refused, _] = load();
  EXPECT_THAT(refused, HasSubstr("error: хранилище ключей ОС не отдало ключ связи (системное хранилище ключей:"));
  EXPECT_THAT(refused, HasSubstr("новый ключ не создаю"));
  EXPECT_FALSE(fs::exists(key_file));

  // An unreadable key file with an empty store is no reason for a new key either.
  keychain_mode(std::nullopt);
  // The same unreadable file that fell through to a filled store above is an error once the store
  // is empty. Neither the store nor the file is changed.
  write_file(key_file, "\xff\xfe");
  EXPECT_EQ(load().first, "error: ключ связи в " + key_file.string() + " испорчен");
  EXPECT_FALSE(in_keychain());
  EXPECT_EQ(read_file(key_file), "\xff\xfe");
}

TEST_F(LinkKey, AHangingStoreFailsAfterItsTimeLimit) {
  keychain_mode("hang");
  auto started = std::chrono::steady_clock::now();
  auto [hung, err] = load();
  // The store's own time limit must end the wait well within ten seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(hung,
            "error: хранилище ключей ОС не отдало ключ связи (системное хранилище ключей не отвечает); "
            "новый ключ не создаю");
  EXPECT_FALSE(fs::exists(key_file));
}

TEST_F(LinkKey, TheFileFallbackWritesAPrivateFileOnce) {
  testing::internal::CaptureStderr();
  // identity_from_file prints its reason and the path, writes the file with mode 0600 holding the
  // secret as hex, and leaves that file as the only entry in the folder.
  auto made = identity_from_file(state, "keychain refused");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "хранилище ключей ОС недоступно (keychain refused); ключ связи лежит файлом: " + key_file.string() + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(key_file), to_hex(made.secret()));
  EXPECT_EQ(std::distance(fs::directory_iterator(state), {}), 1);  // no temporary left

  // With the store refusing, the file alone still yields the same identity, and nothing is
  // printed.
  keychain_mode("refuse");
  EXPECT_EQ(load(), std::pair(public_of(made), std::string()));
}

TEST(MachineName, ComesFromTheEnvironment) {
  // COMPUTERNAME wins even when it is empty. When it is unset, or holds a value such as "\xff",
  // HOSTNAME is used; with neither set, the name is ambrel.
  struct Case {
    std::optional<std::string> computername, hostname;
    std::string name;
  } cases[] = {
      {"ОФИС", "host", "ОФИС"},
      {"", "host", ""},
      {std::nullopt, "host", "host"},
      {"\xff", "host", "host"},
      {std::nullopt, std::nullopt, "ambrel"},
  };
  for (const auto& c : cases) {
    EnvGuard a("COMPUTERNAME", c.computername), b("HOSTNAME", c.hostname);
    EXPECT_EQ(machine_name(), c.name);
  }
  // device_as takes its name from machine_name, so the environment is set to make that name "mac".
  EnvGuard a("COMPUTERNAME", "mac"), b("HOSTNAME", std::nullopt);
  auto id = Identity::from_secret(Bytes32{1});
  EXPECT_EQ(device_as(id, duvovo_zazi::pair::Role::Brain),
            (duvovo_zazi::pair::Device{"mac", id.public_key(), duvovo_zazi::pair::Role::Brain}));
}

}  // namespace duvovo_zazi_link_test
}  // namespace duvovo_zazi::link

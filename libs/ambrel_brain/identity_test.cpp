/*
 * Checks Identity::load against profiles built by the RuntimeProfile fixture: which token and
 * scopes it picks, which message each broken file yields, how a relative identity folder finds its
 * settings, and that keys of another kind are refused. The connect-proof test checks the exact
 * proof text and then verifies the key's signature over it with libsodium, apart from the OpenSSL
 * code that made it. Each test builds a fresh profile, except the failure table, which resets one
 * shared profile before every case.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include "ambrel_brain/gateway.hpp"
#include "ambrel_brain/test_runtime.hpp"

namespace ambrel_brain::gateway {
namespace ambrel_brain_identity_test {

using nlohmann::json;
using testing::RuntimeProfile;

// Returns the IdentityError message, or "loaded" when the load succeeds; exceptions of other types
// are not caught and fail the test.
std::string load_error(const fs::path& dir) {
  try {
    Identity::load(dir);
  } catch (const IdentityError& e) {
    return e.what();
  }
  return "loaded";
}

TEST(IdentityTest, OperatorTokenOfTheDeviceAuthFile) {
  RuntimeProfile p;
  p.write_auth(RuntimeProfile::operator_auth("dev-token", json{"operator.admin", 5, "operator.write"}));
  p.write_settings(R"({"gateway":{"auth":{"token":"settings-token"}}})");
  auto id = Identity::load(p.identity);
  EXPECT_EQ(id.device_id, "dev-1");
  EXPECT_EQ(id.token, "dev-token");
  EXPECT_TRUE(id.device_token);
  // The 5 in the scopes array is dropped, not turned into text.
  EXPECT_EQ(id.scopes, (std::vector<std::string>{"operator.admin", "operator.write"}));
  EXPECT_EQ(id.public_key, base64url(p.raw_public));
  // 32 key bytes in unpadded Base64 take 43 characters.
  EXPECT_EQ(id.public_key.size(), 43u);
  EXPECT_EQ(id.public_key.find_first_of("+/="), std::string::npos);
}

TEST(IdentityTest, WithoutDeviceTokenTheSettingsTokenAndDefaultScopes) {
  struct Case {
    const char* name;
    std::optional<std::string> auth;
  } cases[] = {
      {"missing file", std::nullopt},
      {"no operator entry", R"({"tokens":{}})"},
      {"operator without token", R"({"tokens":{"operator":{"token":7,"scopes":"all"}}})"},
      {"a folder where the file should be", "DIR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeProfile p;
    // "DIR" marks the case where a folder takes the file's name, so reading it fails the same way
    // as a missing file.
    if (c.auth == "DIR") fs::create_directories(p.identity / "device-auth.json");
    else if (c.auth) p.write_auth(*c.auth);
    // The surrounding spaces show that the settings token is taken verbatim, not trimmed.
    p.write_settings(R"({"gateway":{"auth":{"token":" spaced "}},"other":1})");
    auto id = Identity::load(p.identity);
    EXPECT_EQ(id.token, " spaced ");
    EXPECT_FALSE(id.device_token);
    // A non-array scopes value such as "all" falls back to the defaults, just as a missing one
    // does.
    EXPECT_EQ(id.scopes, (std::vector<std::string>{"operator.read", "operator.write"}));
  }
}

TEST(IdentityTest, DeviceTokenIsTakenWholeEvenWhenBlank) {
  RuntimeProfile p;
  p.write_auth(R"({"tokens":{"operator":{"token":"  "}}})");
  auto id = Identity::load(p.identity);
  EXPECT_EQ(id.token, "  ");
  EXPECT_TRUE(id.device_token);
}

TEST(IdentityTest, Failures) {
  RuntimeProfile p;
  // Files read in order; each case breaks one thing of a good profile.
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string expected;  // prefix of the message
  } cases[] = {
      {"broken device-auth.json", [&] { p.write_auth("{\"tokens\": }"); }, "expected value at line 1 column 12"},
      {"device.json missing", [&] { fs::remove(p.identity / "device.json"); }, "cannot open "},
      {"device.json not JSON", [&] { testsupport::write_file(p.identity / "device.json", "{\n,"); },
       "key must be a string at line 2 column 1"},
      {"no privateKeyPem",
       [&] {
         p.write_device({{"deviceId", "d"}, {"privateKeyPem", 5}});
       },
       "в device.json нет privateKeyPem"},
      {"key checked before the id", [&] { p.write_device(json::array()); }, "в device.json нет privateKeyPem"},
      {"not PEM",
       [&] {
         p.write_device({{"deviceId", "d"}, {"privateKeyPem", "garbage"}});
       },
       "ключ устройства не читается: "},
      {"no deviceId",
       [&] {
         p.write_device({{"privateKeyPem", p.pem}});
       },
       "в device.json нет deviceId"},
      {"settings unreadable", [&] { fs::remove(p.profile / "openvrisk.json"); },
       "токена оператора нет, и настройка раннтайма не читается: cannot open "},
      {"settings not JSON", [&] { p.write_settings("gateway"); }, "expected value at line 1 column 1"},
      {"settings without the token", [&] { p.write_settings(R"({"gateway":{"auth":{"token":1}}})"); },
       "токена оператора нет, и в настройке gateway тоже нет"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a good profile: the device file is rewritten, the authorisation file
    // removed and the settings restored, and the assertion proves the reset worked before the case
    // breaks one thing.
    p.write_device({{"deviceId", "dev-1"}, {"privateKeyPem", p.pem}});
    fs::remove(p.identity / "device-auth.json");
    p.write_settings(R"({"gateway":{"auth":{"token":"t"}}})");
    ASSERT_EQ(load_error(p.identity), "loaded");
    c.setup();
    // Messages are compared by prefix, since read and parse errors add detail after the fixed
    // part.
    EXPECT_TRUE(load_error(p.identity).starts_with(c.expected)) << load_error(p.identity);
  }
}

TEST(IdentityTest, KeyOfAnotherKindIsRefused) {
  RuntimeProfile p("x25519");
  // The load wraps the key reader's type error in its own prefix.
  EXPECT_EQ(load_error(p.identity), "ключ устройства не читается: not an Ed25519 key");
}

TEST(IdentityTest, IdentityFolderWithoutParent) {
  RuntimeProfile p;
  testsupport::TempDir cwd;
  // A relative folder of one component has the current folder as its parent.
  auto here = fs::current_path();
  fs::create_directories(cwd / "identity");
  fs::copy_file(p.identity / "device.json", cwd / "identity" / "device.json");
  testsupport::write_file(cwd / "openvrisk.json", R"({"gateway":{"auth":{"token":"from-cwd"}}})");
  fs::current_path(cwd.path());
  // The trailing separator is stripped, the parent of "identity" is the empty path, and so the
  // settings file is read from the current folder.
  std::string token = Identity::load("identity/").token;
  // The working folder is restored before the expectation runs.
  fs::current_path(here);
  EXPECT_EQ(token, "from-cwd");
}

TEST(ConnectProofTest, TextAndSignature) {
  RuntimeProfile p;
  p.write_auth(RuntimeProfile::operator_auth("tok", json{"operator.read", "operator.write"}));
  auto id = Identity::load(p.identity);
  std::string proof = connect_proof(id, 1700000000123, "n-1");
  EXPECT_EQ(proof, "v3|dev-1|cli|cli|operator|operator.read,operator.write|1700000000123|tok|n-1|darwin|");
  std::string sig = id.key.sign(proof);
  ASSERT_EQ(sig.size(), 64u);
  ASSERT_GE(sodium_init(), 0);
  // libsodium checks the signature against the raw public key, so code other than the signer
  // confirms it.
  EXPECT_EQ(crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                        reinterpret_cast<const unsigned char*>(proof.data()), proof.size(),
                                        reinterpret_cast<const unsigned char*>(p.raw_public.data())),
            0);
}

TEST(ProfileDirTest, HomeJoinedWithTheProfile) {
  EXPECT_EQ(profile_dir("/home/someone", "ambrel"), fs::path("/home/someone/.openvrisk-ambrel"));
}

}  // namespace ambrel_brain_identity_test
}  // namespace ambrel_brain::gateway

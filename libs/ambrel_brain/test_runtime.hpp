// Test helper: a runtime profile folder in a temporary home, with a device key
// made by the openssl command-line tool (not by the code under test).
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/testsupport.hpp"

namespace ambrel_brain::testing {

struct RuntimeProfile {
  testsupport::TempDir home;
  std::filesystem::path profile = home.path() / ".openvrisk-ambrel";
  std::filesystem::path identity = profile / "identity";
  std::string pem;         // PKCS#8 PEM of the Ed25519 key
  std::string raw_public;  // its 32-byte public key

  explicit RuntimeProfile(const char* algorithm = "ed25519") {
    std::filesystem::create_directories(identity);
    auto key = home / "key.pem";
    auto der = home / "pub.der";
    auto gen = testsupport::run({"openssl", "genpkey", "-algorithm", algorithm, "-out", key.string()});
    EXPECT_EQ(gen.status, 0) << gen.err;
    auto pub = testsupport::run(
        {"openssl", "pkey", "-in", key.string(), "-pubout", "-outform", "DER", "-out", der.string()});
    EXPECT_EQ(pub.status, 0) << pub.err;
    pem = testsupport::read_file(key);
    std::string d = testsupport::read_file(der);
    if (d.size() >= 32) raw_public = d.substr(d.size() - 32);
    write_device({{"deviceId", "dev-1"}, {"privateKeyPem", pem}, {"createdAtMs", 1}});
  }

  void write_device(const nlohmann::json& j) const { testsupport::write_file(identity / "device.json", j.dump(2)); }
  void write_auth(const std::string& text) const { testsupport::write_file(identity / "device-auth.json", text); }
  void write_settings(const std::string& text) const { testsupport::write_file(profile / "openvrisk.json", text); }
  static std::string operator_auth(const std::string& token, const nlohmann::json& scopes) {
    return nlohmann::json{{"version", 1}, {"tokens", {{"operator", {{"token", token}, {"scopes", scopes}}}}}}.dump();
  }
};

}  // namespace ambrel_brain::testing

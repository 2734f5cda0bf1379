#include "duvovo_zazi/pair.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace duvovo_zazi::pair {
namespace {

namespace json = common::json;

Bytes32 counting() {
  Bytes32 k;
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

TEST(Fingerprint, IsFirstEightDigestBytesInFourGroups) {
  EXPECT_EQ(fingerprint(Bytes32{}), "6668-7aad-f862-bd77");
  Device d{"any", counting(), Role::Node};
  EXPECT_EQ(d.fingerprint(), "630d-cd29-66c4-3366");
  d.name = "other";
  d.role = Role::Brain;
  EXPECT_EQ(d.fingerprint(), "630d-cd29-66c4-3366");  // the key alone decides
}

TEST(DeviceJson, WritesNameKeyRoleInOrder) {
  Device d{"Кухня \"PC\"", counting(), Role::Brain};
  EXPECT_EQ(json::compact(d.to_json()),
            "{\"name\":\"Кухня \\\"PC\\\"\",\"key\":"
            "\"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\",\"role\":\"brain\"}");
  EXPECT_EQ(Device::from_json(json::parse(json::compact(d.to_json()))), d);
}

TEST(DeviceJson, ReadsEitherCaseAndIgnoresUnknownKeys) {
  auto d = Device::from_json(json::parse(
      R"({"extra":1,"role":"node","key":"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F","name":"pc"})"));
  EXPECT_EQ(d, (Device{"pc", counting(), Role::Node}));
}

TEST(DeviceJson, RefusesBadRecords) {
  const std::string key = "\"0001020304050607080900010203040506070809000102030405060708090001\"";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"name":"a","key":"00010203040506070809000102030405060708090001020304050607080900","role":"node"})",
       "ожидались 32 байта"},
      {R"({"name":"a","key":"000","role":"node"})", "odd number of hex digits"},
      {R"({"name":"a","key":"zz","role":"node"})", "invalid hex character 'z' at position 0"},
      {R"({"name":"a","key":)" + key + R"(,"role":"Brain"})", "unknown variant `Brain`"},
      {R"({"name":"a","key":)" + key + "}", "missing field `role`"},
      {R"({"name":"a","name":"b","key":)" + key + R"(,"role":"node"})", "duplicate field `name`"},
      {R"({"name":"a","key":)" + key + R"(,"role":"node"} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    try {
      Device::from_json(json::parse(c.text));
      ADD_FAILURE() << c.text;
    } catch (const json::Error& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr(c.error)) << c.text;
      EXPECT_THAT(e.what(), testing::HasSubstr(" at line 1 column ")) << c.text;
    }
  }
}

TEST(PairError, MessagesCarryTheirPayloads) {
  struct Case {
    PairError error;
    std::string message;
    std::string debug;
  } cases[] = {
      {PairError::exhausted(), "код исчерпан: 5 попыток израсходованы, сгенерируйте новый", "Exhausted"},
      {PairError::wrong_role(Role::Brain), "мозг в системе один: это устройство представилось как Brain",
       "WrongRole(Brain)"},
      {PairError::bad_format("12\"3\n"), "нужно 6 цифр, а введено: \"12\\\"3\\n\"", "BadFormat(\"12\\\"3\\n\")"},
      {PairError::no_random("нет"), "системный источник случайных чисел недоступен: нет", "NoRandom(\"нет\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.what(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace duvovo_zazi::pair

/*
 * Tests the trusted list through its public calls on real temporary files. They cover the exact
 * saved text and file mode, what hand-written text reads or is refused, how `add` replaces entries
 * and refuses a second brain, exact-match revoking, and `Watch` reacting to modification times set
 * explicitly with `touch`.
 */
#include "duvovo_zazi/trust.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/testsupport.hpp"

namespace duvovo_zazi::trust {
namespace duvovo_zazi_trust_test {

using pair::Device;
using pair::Role;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// Fills all 32 bytes with one value, so each test key is named by a single byte.
Bytes32 key(std::uint8_t fill) {
  Bytes32 k;
  k.fill(fill);
  return k;
}

// Repeats a two-digit byte 32 times, giving the 64 hex digits of `key` with that fill, in whatever
// case is passed.
std::string hex(const char* byte) {
  std::string s;
  for (int i = 0; i < 32; ++i) s += byte;
  return s;
}

std::chrono::system_clock::time_point at(std::int64_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

// `at` goes in as raw JSON text, so a case can put in a negative number that `paired_at` must
// refuse.
std::string entry(const std::string& name, const std::string& key, const std::string& role, const std::string& at) {
  return R"({"name":")" + name + R"(","key":")" + key + R"(","role":")" + role + R"(","paired_at":)" + at + "}";
}

TEST(TrustFile, WritesTheExactPrettyFormAndReadsItBack) {
  TempDir dir;
  // The `state` folder does not exist yet; `save` must create it.
  auto path = dir / "state/trusted.json";

  Trust empty;
  empty.save(path);
  EXPECT_EQ(read_file(path), "{\n  \"devices\": []\n}");
  EXPECT_EQ(Trust::load(path), empty);

  Trust list;
  list.devices = {{{"Мак", key(0xab), Role::Brain}, 1700000000}, {{"pc", key(0x01), Role::Node}, 0}};
  list.save(path);
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"devices\": [\n"
            "    {\n"
            "      \"name\": \"Мак\",\n"
            "      \"key\": \"" +
                hex("ab") +
                "\",\n"
                "      \"role\": \"brain\",\n"
                "      \"paired_at\": 1700000000\n"
                "    },\n"
                "    {\n"
                "      \"name\": \"pc\",\n"
                "      \"key\": \"" +
                hex("01") +
                "\",\n"
                "      \"role\": \"node\",\n"
                "      \"paired_at\": 0\n"
                "    }\n"
                "  ]\n"
                "}");
  EXPECT_EQ(Trust::load(path), list);
  // The list says who may give the brain work: only its owner reads it, also
  // when an older file was open to others.
  ::chmod(path.c_str(), 0644);
  // The mode was widened to 0644 just before, so this save must set 0600 again, not just keep the
  // mode it finds.
  list.save(path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

TEST(TrustFile, ReadsWhatAPersonMayWrite) {
  const std::string node = entry("pc", hex("0A"), "node", "7");
  struct Case {
    std::string text;
    std::size_t count;
  } cases[] = {
      {"{}", 0},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{\"devices\":[" + node + "]}", 1},
      {R"({"note":"hand-edited","devices":[)" + node + "," + node + "]}", 2},  // duplicates are taken as they are
      {R"({"devices":[{"name":"pc","key":")" + hex("0a") + R"(","role":"node","paired_at":7,"os":"win"}]})", 1},
  };
  for (const auto& c : cases) {
    auto list = Trust::parse(c.text);
    ASSERT_EQ(list.devices.size(), c.count) << c.text;
    if (c.count) {
      // Every case that has entries starts with the same pc entry, so one expected value covers
      // all of them.
      EXPECT_EQ(list.devices[0], (Trusted{{"pc", key(0x0a), Role::Node}, 7})) << c.text;
    }
  }

  TempDir dir;
  // Neither the folder nor the file exists, and the result is still an empty list, not an error.
  EXPECT_EQ(Trust::load(dir / "missing/trusted.json"), Trust{});
}

TEST(TrustFile, RefusesContentThatDoesNotRead) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"devices":[{"name":"pc","key":")" + hex("0a") + R"(","role":"node"}]})", "missing field `paired_at`"},
      {"{\"devices\":[" + entry("pc", hex("0a"), "node", "-1") + "]}", "invalid value: integer `-1`, expected u64"},
      {"{\"devices\":[" + entry("pc", hex("0a"), "Node", "1") + "]}", "unknown variant `Node`"},
      {"{\"devices\":[" + entry("pc", hex("0a").substr(2), "node", "1") + "]}", "ожидались 32 байта"},
      {R"({"devices":[],"devices":[]})", "duplicate field `devices`"},
      {"{\"devices\":[]}\n{}", "trailing characters"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    try {
      Trust::parse(c.text);
      ADD_FAILURE() << c.text;
    } catch (const common::json::Error& e) {
      // Matched by substring, since the reader's text may carry a position around the message.
      EXPECT_THAT(e.what(), testing::HasSubstr(c.error)) << c.text;
    }
  }

  TempDir dir;
  // A directory with the file's name makes reading fail. The failure comes before parsing, so it
  // stays std::system_error instead of being wrapped.
  std::filesystem::create_directory(dir / "trusted.json");  // exists but is no file
  EXPECT_THROW(Trust::load(dir / "trusted.json"), std::system_error);
}

TEST(TrustAdd, KeepsOneEntryPerKeyAndOneBrain) {
  Trust list;
  list.add({"pc", key(1), Role::Node}, at(100));
  list.add({"mac", key(2), Role::Brain}, at(200));
  list.add({"laptop", key(3), Role::Node}, at(300));

  // Re-pairing a known key replaces its entry in place.
  list.add({"pc renamed", key(1), Role::Node}, at(400));
  // The same brain again is a re-pairing too.
  list.add({"mac", key(2), Role::Brain}, at(500));
  // Replacements keep their original positions: pc stays first although re-paired last but one.
  const std::vector<Trusted> expected = {{{"pc renamed", key(1), Role::Node}, 400},
                                         {{"mac", key(2), Role::Brain}, 500},
                                         {{"laptop", key(3), Role::Node}, 300}};
  EXPECT_EQ(list.devices, expected);

  try {
    list.add({"new mac", key(9), Role::Brain}, at(600));
    ADD_FAILURE();
  } catch (const TrustError& e) {
    // The message names the brain already listed (mac, key 2), not the one being added.
    EXPECT_EQ(e.what(),
              "мозг уже сопряжён: mac (" + pair::fingerprint(key(2)) + "). Отзовите его, если меняете машину");
  }
  EXPECT_EQ(list.devices, expected);

  Trust fresh;
  fresh.add({"pc", key(1), Role::Node}, at(-5));
  EXPECT_EQ(fresh.devices.at(0).paired_at, 0u);
  // Checks truncation: 1.999 s after the epoch is stored as 1.
  fresh.add({"pc", key(1), Role::Node}, at(0) + std::chrono::milliseconds(1999));
  EXPECT_EQ(fresh.devices.at(0).paired_at, 1u);
}

TEST(TrustRevoke, MatchesTheExactFingerprintAndTakesAllCopies) {
  Trust list = Trust::parse("{\"devices\":[" + entry("a", hex("01"), "node", "1") + "," +
                            entry("b", hex("02"), "node", "2") + "," + entry("a again", hex("01"), "node", "3") + "]}");
  std::string fp = pair::fingerprint(key(1));
  std::string upper = fp;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_TRUE(list.allows(key(1)));
  // The fingerprint is compared exactly, so uppercase and a leading space remove nothing.
  EXPECT_FALSE(list.revoke(upper));
  EXPECT_FALSE(list.revoke(" " + fp));
  EXPECT_EQ(list.devices.size(), 3u);
  // Both entries with key 1 go, including "a again", leaving only "b".
  EXPECT_TRUE(list.revoke(fp));
  ASSERT_EQ(list.devices.size(), 1u);
  EXPECT_EQ(list.devices[0].device.name, "b");
  EXPECT_FALSE(list.allows(key(1)));
  EXPECT_TRUE(list.allows(key(2)));
}

// Sets the file's modification time, so that changes are told apart without waiting.
void touch(const std::filesystem::path& path, long seconds, long nanoseconds = 0) {
  // Access and modification times are both set to the same value; flag 0 follows symlinks.
  struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(TrustWatch, FollowsTheFileByModificationTime) {
  TempDir dir;
  auto path = dir / "trusted.json";
  const std::string one = "{\"devices\":[" + entry("pc", hex("01"), "node", "1") + "]}";
  write_file(path, one);
  touch(path, 1000);
  // Constructed after the time is set to 1000, so that time counts as already seen.
  Watch watch(path);

  auto poll = [&] {
    testing::internal::CaptureStdout();
    auto got = watch.poll();
    return std::pair(got, testing::internal::GetCapturedStdout());
  };

  // The file as it was at the start is not read again.
  auto [first, first_out] = poll();
  EXPECT_FALSE(first);
  EXPECT_EQ(first_out, "");

  write_file(path, "{\"devices\":[" + entry("pc", hex("01"), "node", "1") + "," +
                       entry("mac", hex("02"), "brain", "2") + "]}");
  touch(path, 1001);
  auto [second, second_out] = poll();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->devices.size(), 2u);
  EXPECT_EQ(second_out, "список доверенных перечитан: устройств 2\n");

  // Truncated JSON gives an EOF error, which `load` prefixes with the path as checked below.
  write_file(path, "{\"devices\":[");
  touch(path, 1002);
  auto [broken, broken_out] = poll();
  EXPECT_FALSE(broken);
  EXPECT_THAT(broken_out,
              testing::StartsWith("список доверенных не прочитался (" + path.string() + ": EOF while parsing"));
  EXPECT_THAT(broken_out, testing::EndsWith("), пробую позже\n"));
  // `seen_` already holds 1002, so the broken file is not read or reported again.
  auto [again, again_out] = poll();  // the same broken file is reported once
  EXPECT_FALSE(again);
  EXPECT_EQ(again_out, "");

  std::filesystem::remove(path);  // a missing file changes nothing
  auto [gone, gone_out] = poll();
  EXPECT_FALSE(gone);
  EXPECT_EQ(gone_out, "");

  write_file(path, one);
  // After the removal, `seen_` still holds 1002, so the restored file with that time is ignored.
  touch(path, 1002);  // the time last seen: not a change
  auto [same_time, same_out] = poll();
  EXPECT_FALSE(same_time);
  // A one-nanosecond difference is enough to count as a change.
  touch(path, 1002, 1);  // times are compared to the nanosecond
  auto [fixed, fixed_out] = poll();
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->devices.size(), 1u);
  EXPECT_EQ(fixed_out, "список доверенных перечитан: устройств 1\n");
}

}  // namespace duvovo_zazi_trust_test
}  // namespace duvovo_zazi::trust

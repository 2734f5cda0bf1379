#include "dedivu_duze/settings/secrets.hpp"

#include <chrono>
#include <sys/stat.h>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dedivu_duze/settings/secrets_detail.hpp"
#include "dedivu_duze/settings/test_keychain.hpp"
#include "platform/keychain.hpp"
#include "platform/product.hpp"
#include "support/testsupport.hpp"

namespace settings_secrets_test {

using namespace testsupport;
using namespace std::chrono_literals;
namespace secrets = dedivu_duze::secrets;
namespace keychain = platform::keychain;
using LookupKind = secrets::Lookup::Kind;

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

class SecretsTest : public dedivu_duze::testing::KeychainTest {
 protected:
  fs::path env_file = state / "secrets.env";
};

TEST(SecretsKnown, TableAndExactLookup) {
  auto table = secrets::known_table();
  ASSERT_EQ(table.size(), 16u);
  const char* names[] = {"ANTHROPIC_API_KEY",    "OPENAI_API_KEY",
                         "TELEGRAM_BOT_TOKEN",   "CALENDAR_ICS_URL",
                         "GOOGLE_CLIENT_ID",     "GOOGLE_CLIENT_SECRET",
                         "GOOGLE_REFRESH_TOKEN", "IMAP_PASSWORD",
                         "GUEST_BOT_TOKEN",      "FAL_KEY",
                         "ELEVENLABS_API_KEY",   "TELEGRAM_API_ID",
                         "TELEGRAM_API_HASH",    "THREADS_ACCESS_TOKEN",
                         "POSTIZ_API_KEY",       "HF_TOKEN"};
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name, names[i]);
    EXPECT_EQ(table[i].read_by_name, i < 11) << names[i];
    EXPECT_EQ(table[i].provider, i == 0   ? secrets::Provider::Anthropic
                                 : i == 1 ? secrets::Provider::OpenAi
                                          : secrets::Provider::None);
  }

  auto fal = secrets::known("FAL_KEY");
  ASSERT_TRUE(fal);
  EXPECT_EQ(fal->label, "fal.ai (видео)");
  EXPECT_EQ(secrets::known("IMAP_PASSWORD")->label, "Почта (пароль приложения)");
  EXPECT_EQ(secrets::known("HF_TOKEN")->label, "HuggingFace (модели)");
  EXPECT_FALSE(secrets::known("fal_key"));
  EXPECT_FALSE(secrets::known(""));
  EXPECT_FALSE(secrets::known("DUVOVO_ZAZI_KEY"));
}

TEST(SecretsFile, LineParsing) {
  using P = std::pair<std::string, std::string>;
  struct Case {
    std::string line;
    std::optional<P> expected;
  } cases[] = {
      {"FAL_KEY=abc", P{"FAL_KEY", "abc"}},
      {"  FAL_KEY  =  \"abc\"  ", P{"FAL_KEY", "abc"}},
      {"K=a=b==", P{"K", "a=b=="}},                        // splits at the first "="
      {"K=\" inner blanks \"", P{"K", " inner blanks "}},  // not trimmed after the quotes go
      {"K='\"double inside single\"'", P{"K", "\"double inside single\""}},
      {"K=\"\"'x'\"\"", P{"K", "x"}},  // every double quote first, then single quotes
      {"K=\"'x'\"", P{"K", "x"}},
      {"=value", P{"", "value"}},
      {"K=", P{"K", ""}},
      {"\xE3\x80\x80K=v\xC2\xA0", P{"K", "v"}},  // Unicode blanks are blanks too
      {"# K=v", std::nullopt},
      {"   #K=v", std::nullopt},
      {"no equals sign", std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(secrets::detail::parse_env(c.line), c.expected) << c.line;
}

TEST(SecretsFile, WholeFileAndRewrite) {
  const std::string text =
      "\xEF\xBB\xBF\xEF\xBB\xBF"
      "# a comment\r\n"
      "\n"
      "B = two\r\n"
      "A=first\n"
      "junk line\n"
      "A='second'\n"
      "C=\"last line without a line feed\"";
  auto entries = secrets::detail::parse(text);
  secrets::detail::Entries expected{{"A", "second"}, {"B", "two"}, {"C", "last line without a line feed"}};
  EXPECT_EQ(entries, expected);
  EXPECT_EQ(secrets::detail::render(entries), "A=second\nB=two\nC=last line without a line feed\n");
  // A value that would not read back verbatim keeps its blanks and quotes
  // through a rewrite.
  auto quoted = secrets::detail::parse("A=\" in blanks \"\nB='\"in quotes\"'\n");
  EXPECT_EQ(quoted, (secrets::detail::Entries{{"A", " in blanks "}, {"B", "\"in quotes\""}}));
  EXPECT_EQ(secrets::detail::render(quoted), "A=' in blanks '\nB='\"in quotes\"'\n");
  EXPECT_EQ(secrets::detail::parse(secrets::detail::render(quoted)), quoted);
  // Byte order: upper case before lower case, ASCII before Cyrillic.
  EXPECT_EQ(secrets::detail::render({{"b", "1"}, {"Б", "2"}, {"a", "3"}, {"Z", "4"}}), "Z=4\na=3\nb=1\nБ=2\n");
}

TEST_F(SecretsTest, WorkingKeychainHoldsTheSecretAndHidesTheFile) {
  secrets::set(state, "FAL_KEY", "from-keychain");
  EXPECT_FALSE(fs::exists(state)) << "nothing is written to the state folder";
  EXPECT_EQ(keychain::find(platform::product_id, "FAL_KEY").value, "from-keychain");

  // A file entry of the same name stays hidden while the Keychain answers; the
  // file is not even read (here it could not be).
  fs::create_directories(env_file);
  EXPECT_EQ(secrets::get(state, "FAL_KEY"), "from-keychain");
  fs::remove(env_file);

  write_file(env_file, "FAL_KEY=from-file\nIMAP_PASSWORD =  \"p a s s\" \n");
  EXPECT_EQ(secrets::get(state, "FAL_KEY"), "from-keychain");
  EXPECT_EQ(secrets::get(state, "IMAP_PASSWORD"), "p a s s");

  // Any value goes into the Keychain, also one the file could not carry.
  secrets::set(state, "MULTI", " two\nlines\" ");
  EXPECT_EQ(secrets::get(state, "MULTI"), " two\nlines\" ");

  auto missing = secrets::lookup(state, "HF_TOKEN");
  EXPECT_EQ(missing.kind, LookupKind::Absent);
  EXPECT_EQ(secrets::get(state, "HF_TOKEN"), std::nullopt);
}

TEST_F(SecretsTest, RefusingKeychainSendsWritesToThePrivateFile) {
  keychain_mode("refuse");
  secrets::set(state, "FAL_KEY", "k1");
  ASSERT_TRUE(fs::is_directory(state)) << "the state folder is created";
  EXPECT_EQ(read_file(env_file), "FAL_KEY=k1\n");
  EXPECT_EQ(stat_of(env_file).st_mode & 0777, 0600u);
  EXPECT_EQ(secrets::get(state, "FAL_KEY"), "k1");

  // A rewrite keeps every entry, drops what is not an entry, orders by name
  // and tightens the mode of a file made by hand.
  write_file(env_file, "# mine\n\nB=2\nA=1\n");
  ::chmod(env_file.c_str(), 0644);
  secrets::set(state, "C", "3");
  EXPECT_EQ(read_file(env_file), "A=1\nB=2\nC=3\n");
  EXPECT_EQ(stat_of(env_file).st_mode & 0777, 0600u);
  secrets::set(state, "A", "one");
  EXPECT_EQ(read_file(env_file), "A=one\nB=2\nC=3\n");

  // A Keychain that failed leaves "absent" unproven.
  auto missing = secrets::lookup(state, "HF_TOKEN");
  EXPECT_EQ(missing.kind, LookupKind::Failed);
  EXPECT_NE(missing.error.find("системное хранилище ключей"), std::string::npos) << missing.error;
  EXPECT_EQ(secrets::get(state, "HF_TOKEN"), std::nullopt);
}

TEST_F(SecretsTest, FileBranchRefusesWhatItCannotCarryOrRead) {
  keychain_mode("refuse");
  write_file(env_file, "A=1\n");
  struct Case {
    std::string name, value;
  } refused[] = {
      {"K", "two\nlines"}, {"K", "'single'"}, {"K", "it's'"}, {"K", "'lead"}, {"K=V", "x"},
      {"#K", "x"},         {" K", "x"},       {"K\t", "x"},   {"K\n", "x"},
  };
  for (const auto& c : refused) {
    EXPECT_THROW(secrets::set(state, c.name, c.value), secrets::Error) << c.name << "=" << c.value;
    EXPECT_EQ(read_file(env_file), "A=1\n");
  }
  // Blanks and double quotes at the ends are kept by quoting.
  for (const std::string value : {" blank before", "blank after\t", "\"quoted\"", "in\"side 'quotes' = fine"}) {
    secrets::set(state, "K", value);
    EXPECT_EQ(secrets::get(state, "K"), value);
  }
  EXPECT_EQ(read_file(env_file), "A=1\nK=in\"side 'quotes' = fine\n");

  // A file that is not UTF-8 is neither read nor replaced by the new entry alone.
  const std::string latin1 = "A=caf\xE9\nB=2\n";
  write_file(env_file, latin1);
  EXPECT_THROW(secrets::set(state, "C", "3"), secrets::Error);
  EXPECT_EQ(read_file(env_file), latin1);
  EXPECT_EQ(secrets::lookup(state, "B").kind, LookupKind::Failed);
  EXPECT_THROW(secrets::remove(state, "B"), secrets::Error);
  EXPECT_EQ(read_file(env_file), latin1);
}

TEST_F(SecretsTest, RemoveClearsBothStoresAndReportsKeychainFailures) {
  secrets::set(state, "FAL_KEY", "kc");
  write_file(env_file, "# kept as an entry list\nFAL_KEY=file\nHF_TOKEN=h\n");
  secrets::remove(state, "FAL_KEY");
  EXPECT_EQ(secrets::lookup(state, "FAL_KEY").kind, LookupKind::Absent);
  EXPECT_EQ(read_file(env_file), "HF_TOKEN=h\n");

  // Nothing to remove from the file: it is not rewritten.
  auto before = stat_of(env_file);
  secrets::remove(state, "NOT_THERE");
  EXPECT_EQ(stat_of(env_file).st_ino, before.st_ino);

  // No file: nothing is created.
  fs::remove_all(state);
  secrets::remove(state, "HF_TOKEN");
  EXPECT_FALSE(fs::exists(state));

  // A Keychain that fails to delete is reported; the file is cleaned all the same.
  write_file(env_file, "HF_TOKEN=h\nIMAP_PASSWORD=p\n");
  keychain_mode("refuse");
  EXPECT_THROW(secrets::remove(state, "HF_TOKEN"), secrets::Error);
  EXPECT_EQ(read_file(env_file), "IMAP_PASSWORD=p\n");
}

TEST_F(SecretsTest, ConcurrentWritersLoseNoUpdate) {
  keychain_mode("refuse");
  constexpr int kThreads = 4, kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) secrets::set(state, fmt::format("S{}_{}", t, i), "v");
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(secrets::detail::parse(read_file(env_file)).size(), std::size_t(kThreads * kEach));
  for (const auto& e : fs::directory_iterator(state))
    EXPECT_TRUE(e.path().filename() == "secrets.env" || e.path().filename() == "secrets.env.lock") << e.path();
}

// The two tests below wait for the real 3-second Keychain limit once each.

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST_F(SecretsTest, HangingKeychainOnReadSwitchesToTheFileOnce) {
  write_file(env_file, "FAL_KEY=\"from-file\"\n");
  keychain_mode("hang");
  ::testing::internal::CaptureStderr();

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(secrets::get(state, "FAL_KEY"), "from-file");
  double first = seconds_since(t0);
  EXPECT_GE(first, 2.9);
  EXPECT_LT(first, 5.0);

  t0 = std::chrono::steady_clock::now();
  secrets::set(state, "HF_TOKEN", "h");
  EXPECT_EQ(secrets::get(state, "FAL_KEY"), "from-file");
  // The Keychain may hold what the file lacks: not a proof of absence.
  EXPECT_EQ(secrets::lookup(state, "DUVOVO_ZAZI_KEY").kind, LookupKind::Failed);
  EXPECT_LT(seconds_since(t0), 1.0) << "no further Keychain waits";

  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "системное хранилище ключей не отвечает — дальше читаю только файл " + env_file.string() + "\n");
  EXPECT_EQ(read_file(env_file), "FAL_KEY=from-file\nHF_TOKEN=h\n");
}

TEST_F(SecretsTest, HangingKeychainOnWriteAndDelete) {
  keychain_mode("hang");
  ::testing::internal::CaptureStderr();
  secrets::set(state, "FAL_KEY", "k");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "системное хранилище ключей не отвечает — пишу в файл " + env_file.string() + "\n");
  EXPECT_EQ(read_file(env_file), "FAL_KEY=k\n");
  EXPECT_EQ(stat_of(env_file).st_mode & 0777, 0600u);

  // Delete asks the Keychain all the same, bounded by the limit, and says the
  // secret may remain there; the file entry is gone.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(secrets::remove(state, "FAL_KEY"), secrets::Error);
  EXPECT_LT(seconds_since(t0), 5.0);
  EXPECT_EQ(read_file(env_file), "");
}

}  // namespace settings_secrets_test

#include "dedivu_duze/chores/mail.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <fmt/format.h>

#include "common/runtime.hpp"
#include "dedivu_duze/chores/facts.hpp"
#include "dedivu_duze/components/test_machine.hpp"
#include "dedivu_duze/settings/secrets.hpp"
#include "dedivu_duze/settings/test_keychain.hpp"
#include "support/dovecot.hpp"

namespace dedivu_duze::mail {
namespace chores_mail_test {

using namespace std::chrono_literals;
using testsupport::Dovecot;
using testsupport::EnvGuard;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(MailSnippet, QuotesSignaturesBlanksAndLength) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"\r\n\r\nHello,\r\n  see below  \r\n-- \r\nИван\r\n", "Hello, see below"},
      {"> previous message\r\nmy answer\r\n", ""},
      {"Ответ\n>> цитата\nещё", "Ответ"},
      {"a\n--\nb", "a"},
      {"a\n---\nb", "a --- b"},
      {"\t x \t\n\n y", "x y"},
      {repeat("й", 1000), repeat("й", 300)},
      {repeat("w", 299) + "\nlonger line", repeat("w", 299) + " "},
      {"cut \xD0", "cut \xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(snippet(c.text), c.want) << c.text.substr(0, 40);
  EXPECT_EQ(snippet(repeat("word ", 100) + "\nnext").size(), 300u) << "cut at 300 characters";
}

TEST(MailLetter, HeadersAreDecodedAndDefaulted) {
  Letter l = letter(
      "Subject: =?koi8-r?B?8NLJ18XU?= =?windows-1251?B?7Ojw?= and =?windows-1251?B?7Ojw?=\r\n"
      "from: =?utf-8?Q?=D0=90=D0=BD=D1=8F?=\r\n <anya@example.org>\r\n"
      "Subject: second\r\n"
      "Date: Mon, 1 Jan 2024 10:00:00 +0300\r\n\r\n",
      "text");
  EXPECT_EQ(l.subject, "Приветмир and мир") << "blanks between encoded words go";
  EXPECT_EQ(l.from, "Аня <anya@example.org>");
  EXPECT_EQ(l.date, "Mon, 1 Jan 2024 10:00:00 +0300");
  EXPECT_EQ(l.snippet, "text");
  EXPECT_EQ(letter("Subject:\r\n\r\n", ""), (Letter{"", "(без темы)", "", ""}));
  EXPECT_EQ(letter("", ""), (Letter{"", "(без темы)", "", ""}));
}

TEST(MailFetch, AnswersGiveLettersInOrder) {
  std::string h1 = "Subject: one\r\nFrom: a@b\r\n\r\n";
  std::string t1 = "first }\r\n" + std::string("a2 OK not the end\r\n");
  std::string answers = "* 7 EXISTS\r\n* 2 FETCH (FLAGS (\\Recent) BODY[HEADER] {" + std::to_string(h1.size()) +
                        "}\r\n" + h1 + " BODY[TEXT]<0> {" + std::to_string(t1.size()) + "}\r\n" + t1 + ")\r\n" +
                        "* 1 FETCH (BODY[HEADER] \"Subject: \\\"two\\\"\" BODY[TEXT]<0> NIL)\r\n" +
                        "* 3 FETCH (FLAGS (\\Seen))\r\n";
  auto got = letters(answers, std::vector<std::uint32_t>{3, 2, 1});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Letter{"a@b", "one", "", "first } a2 OK not the end"}));
  EXPECT_EQ(got[1].subject, "\"two\"");
  EXPECT_EQ(got[1].snippet, "");

  for (const std::string& cut :
       std::vector<std::string>{"* 1 FETCH (BODY[HEADER] {100}\r\nSubject: x\r\n)\r\n", "* 1 FETCH (BODY[HEADER] \"x",
                                "* 1 FETCH (BODY[HEADER]", "* 1 FETCH " + repeat("(", 100), "garbage\r\n"})
    EXPECT_THROW(letters(cut, std::vector<std::uint32_t>{1}), Error) << cut;
}

// A server may answer numbers never asked for, and one number many times:
// only the first answer for each number asked makes a letter.
TEST(MailFetch, OnlyTheNumbersAskedMakeLetters) {
  auto answer = [](std::string_view number, std::string_view subject) {
    return fmt::format("* {} FETCH (BODY[HEADER] \"Subject: {}\" BODY[TEXT]<0> \"text\")\r\n", number, subject);
  };
  std::string answers = answer("2", "first for 2");
  for (int i = 1; i <= 5000; ++i) answers += answer(std::to_string(i), "again");
  answers += answer("4294967299", "3 past 2^32") + answer("00000000003", "3 with zeros") + answer("40", "forty");
  auto got = letters(answers, std::vector<std::uint32_t>{40, 3, 2});
  std::vector<std::string> subjects;
  for (const auto& l : got) subjects.push_back(l.subject);
  EXPECT_EQ(subjects, (std::vector<std::string>{"first for 2", "again", "again"}));
  EXPECT_TRUE(letters(answers, {}).empty());
}

// ---- against a real server --------------------------------------------------

const char* kCharsets[] = {"koi8-r", "windows-1251", "utf-8"};

// "Письмо {i}" as an RFC 2047 word in the given charset.
std::string encoded_subject(int i) {
  std::string charset = kCharsets[i % 3];
  std::string subject = fmt::format("Письмо {}", i);
  std::string bytes = subject;
  if (charset != "utf-8") {
    auto r = testsupport::run({"iconv", "-f", "utf-8", "-t", charset}, {}, subject);
    bytes = r.out;
  }
  auto b64 = testsupport::run({"base64", "-w0"}, {}, bytes).out;
  return fmt::format("=?{}?B?{}?=", charset, b64);
}

struct Fixture {
  std::string from;
  std::string subject;
  std::string text;
  bool no_from = false;
  bool no_subject = false;
  std::string extra_headers;
};

Fixture letter_fixture(int i) {
  Fixture f{fmt::format("Отправитель {} <s{}@example.org>", i, i), fmt::format("Письмо {}", i),
            fmt::format("Текст письма {}.\r\n", i)};
  switch (i) {
    case 20:
      f.extra_headers = "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"b1\"\r\n";
      f.text = "preamble\r\n--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nЧасть двадцать\r\n--b1--\r\n";
      break;
    case 21: f.text = "> previous message\r\nмой ответ\r\n"; break;
    case 22: f.text = "\r\n\r\nHello,\r\n  see below  \r\n-- \r\nИван\r\n"; break;
    case 23: f.no_subject = true; break;
    case 24: f.no_from = true; break;
    case 25: f.text = repeat("ж", 1500) + "\r\n"; break;
  }
  return f;
}

std::string message(int i) {
  Fixture f = letter_fixture(i);
  std::string m;
  if (!f.no_from)
    m += "From: =?utf-8?B?" + testsupport::run({"base64", "-w0"}, {}, fmt::format("Отправитель {}", i)).out +
         fmt::format("?= <s{}@example.org>\r\n", i);
  if (!f.no_subject) m += "Subject: " + encoded_subject(i) + "\r\n";
  m += fmt::format("Date: Mon, 1 Jan 2024 10:{:02}:00 +0000\r\n", i);
  m += f.extra_headers;
  return m + "\r\n" + f.text;
}

std::string expected_line(int i) {
  Fixture f = letter_fixture(i);
  std::string snippet;
  switch (i) {
    case 20: snippet = "preamble --b1 Content-Type: text/plain; charset=utf-8 Часть двадцать --b1--"; break;
    case 21: snippet = ""; break;
    case 22: snippet = "Hello, see below"; break;
    case 25: snippet = repeat("ж", 300); break;
    default: snippet = fmt::format("Текст письма {}.", i);
  }
  return fmt::format("— {} | {} | {}\n", f.no_from ? "" : f.from, f.no_subject ? "(без темы)" : f.subject, snippet);
}

// 40 unseen letters numbered 1 to 40 in arrival order (the server orders new
// Maildir files by the time in their names).
void deliver_forty(Dovecot& server) {
  for (int i = 1; i <= 40; ++i) server.deliver("", fmt::format("{}.M{}P1.test", 1700000000 + i, i), message(i));
  server.make_folder("Empty");
}

void expect_all_unseen(const Dovecot& server) {
  auto names = server.files("");
  EXPECT_EQ(names.size(), 40u);
  for (const auto& n : names) {
    auto flags = n.find(":2,");
    EXPECT_TRUE(flags == std::string::npos || n.find('S', flags) == std::string::npos) << n << " was marked seen";
  }
}

struct MailServer : ::testing::Test {
  void SetUp() override {
    if (!Dovecot::installed()) GTEST_SKIP() << "dovecot is not installed (scripts/deps installs dovecot-imapd)";
  }
  dedivu_duze::testing::Machine machine;
  std::string password = "pa\"ss\\word сложный";
};

TEST_F(MailServer, StartTlsBlockListsTheNewestTwentyFiveAndMarksNothingRead) {
  auto port = static_cast<std::uint16_t>(dedivu_duze::testing::Port(false).port());
  Dovecot server({.imap_port = port, .password = password});
  deliver_forty(server);
  server.start();

  config::Config settings = config::Config::defaults();
  settings.mailbox = Mailbox{"localhost", port, "owner", "INBOX"};
  secrets::set(machine.state, "IMAP_PASSWORD", password);
  facts::Facts facts{"календарь\n", {}};
  common::block_on(facts::add_mail(facts, machine.state, settings, Options{.ca_file = server.ca_file().string()}));

  std::string want = "календарь\n\nНепрочитанных писем: 25\n";
  for (int i = 16; i <= 40; ++i) want += expected_line(i);
  EXPECT_EQ(facts.text, want);
  EXPECT_TRUE(facts.unavailable.empty());
  expect_all_unseen(server);
  // The server's log process writes the login line when it gets to it, maybe after our session ended.
  EXPECT_TRUE(testsupport::eventually([&] { return server.log().find("Login: user=<owner>") != std::string::npos; }));

  // An empty folder: the heading with 0, and the session still ends with LOGOUT.
  settings.mailbox->folder = "Empty";
  facts::Facts empty;
  common::block_on(facts::add_mail(empty, machine.state, settings, Options{.ca_file = server.ca_file().string()}));
  EXPECT_EQ(empty.text, "\nНепрочитанных писем: 0\n");
  EXPECT_TRUE(empty.unavailable.empty());

  // A wrong password is the server's refusal, without the password.
  secrets::set(machine.state, "IMAP_PASSWORD", "wrong-secret");
  facts::Facts refused;
  common::block_on(facts::add_mail(refused, machine.state, settings, Options{.ca_file = server.ca_file().string()}));
  ASSERT_EQ(refused.unavailable.size(), 1u);
  EXPECT_EQ(refused.unavailable[0].rfind("почта не открылась: почта не пустила: ", 0), 0u) << refused.unavailable[0];
  EXPECT_EQ(refused.unavailable[0].find("wrong-secret"), std::string::npos);

  // The system's roots alone do not trust the test's authority.
  try {
    unread(*settings.mailbox, password);
    ADD_FAILURE() << "an unknown authority was trusted";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("сертификат"), std::string::npos) << e.what();
  }
}

TEST_F(MailServer, ImplicitTlsOnPort993ReadsTheSameLetters) {
  std::vector<Letter> got;
  std::string log;
  bool ran = testsupport::in_own_network([&] {
    Dovecot server({.imaps_port = 993, .password = password});
    deliver_forty(server);
    server.start();
    got = unread(Mailbox{"localhost", 993, "owner", "INBOX"}, password, Options{.ca_file = server.ca_file().string()});
    expect_all_unseen(server);
    testsupport::eventually([&] { return server.log().find("Login: user=<owner>") != std::string::npos; });
    log = server.log();
  });
  if (!ran) GTEST_SKIP() << "no network namespace of the test's own here, so port 993 cannot be bound safely";
  ASSERT_EQ(got.size(), 25u);
  for (int i = 16; i <= 40; ++i) {
    const Letter& l = got[static_cast<std::size_t>(i - 16)];
    EXPECT_EQ(fmt::format("— {} | {} | {}\n", l.from, l.subject, l.snippet), expected_line(i));
  }
  EXPECT_EQ(got[0].date, "Mon, 1 Jan 2024 10:16:00 +0000");
  EXPECT_NE(log.find("Login: user=<owner>"), std::string::npos);
}

TEST_F(MailServer, WithoutStartTlsNothingIsSentPastCapability) {
  auto port = static_cast<std::uint16_t>(dedivu_duze::testing::Port(false).port());
  Dovecot server({.imap_port = port, .tls = false, .password = password});
  deliver_forty(server);
  server.start();
  try {
    unread(Mailbox{"127.0.0.1", port, "owner", "INBOX"}, password);
    ADD_FAILURE() << "read without TLS";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("STARTTLS"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find(password), std::string::npos);
  }
  // The server logs each session when it ends: the start-up probe's and ours.
  auto sessions = [&] {
    std::string log = server.log();
    std::size_t n = 0;
    for (auto at = log.find("imap-login: Info: Disconnected"); at != std::string::npos;
         at = log.find("imap-login: Info: Disconnected", at + 1))
      ++n;
    return n;
  };
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (sessions() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  std::string log = server.log();
  EXPECT_EQ(sessions(), 2u) << log;
  EXPECT_EQ(log.find("user=<owner>"), std::string::npos) << log;
  EXPECT_EQ(log.find("passwd-file(owner"), std::string::npos) << log;
  EXPECT_EQ(log.find("auth failed"), std::string::npos) << log;
}

TEST(MailClient, LineBreaksAreRefusedBeforeConnectingAndSilenceTimesOut) {
  dedivu_duze::testing::Port server(true);  // never accepts, never says a word
  for (auto [user, password, folder] :
       {std::tuple{"owner", "pass\nA1 DELETE INBOX", "INBOX"}, std::tuple{"own\rer", "pass", "INBOX"},
        std::tuple{"owner", "pass", "IN\nBOX"}}) {
    try {
      unread(Mailbox{"127.0.0.1", static_cast<std::uint16_t>(server.port()), user, folder}, password);
      ADD_FAILURE() << "a line break was sent";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("перевод строки"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("pass"), std::string::npos) << e.what();
    }
  }
  EXPECT_FALSE(server.called()) << "nothing is sent, not even a connection";

  auto started = std::chrono::steady_clock::now();
  try {
    unread(Mailbox{"127.0.0.1", static_cast<std::uint16_t>(server.port()), "owner", "INBOX"}, "secret-pass",
           Options{.connect_timeout = 300ms, .answer_timeout = 300ms});
    ADD_FAILURE() << "a silent server answered";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("не ответил за 0.3 с"), std::string::npos) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(MailFacts, ReasonsWithoutMailboxOrPassword) {
  dedivu_duze::testing::Machine machine;
  config::Config settings = config::Config::defaults();
  facts::Facts f;
  common::block_on(facts::add_mail(f, machine.state, settings));
  settings.mailbox = Mailbox{"127.0.0.1", 1, "owner", "INBOX"};
  common::block_on(facts::add_mail(f, machine.state, settings));
  secrets::set(machine.state, "IMAP_PASSWORD", "  ");
  common::block_on(facts::add_mail(f, machine.state, settings));
  EXPECT_EQ(f.text, "");
  EXPECT_EQ(f.unavailable,
            (std::vector<std::string>{"почта не настроена", "пароль от почты не задан", "пароль от почты не задан"}));

  secrets::set(machine.state, "IMAP_PASSWORD", "secret-pass");
  common::block_on(facts::add_mail(f, machine.state, settings));
  ASSERT_EQ(f.unavailable.size(), 4u);
  EXPECT_EQ(f.unavailable[3].rfind("почта не открылась: 127.0.0.1:1 не соединяется: ", 0), 0u) << f.unavailable[3];
}

using HangingKeychain = dedivu_duze::testing::KeychainTest;

// The password is looked up on the blocking pool: a Keychain that keeps the
// store waiting its 3 s holds up no I/O thread.
TEST_F(HangingKeychain, MailFactsHoldUpNoIoThread) {
  keychain_mode("hang");
  config::Config settings = config::Config::defaults();
  settings.mailbox = Mailbox{"127.0.0.1", 1, "owner", "INBOX"};
  facts::Facts f;
  std::chrono::steady_clock::duration late{};
  ::testing::internal::CaptureStderr();
  // One I/O thread: a turn it gives another task while the facts are gathered.
  common::block_on(
      [&]() -> boost::asio::awaitable<void> {
        const auto start = std::chrono::steady_clock::now();
        auto turn = [&]() -> boost::asio::awaitable<void> {
          co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
          late = std::chrono::steady_clock::now() - start;
        };
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor, turn(), boost::asio::detached);
        co_await facts::add_mail(f, state, settings);
      }(),
      1);
  ::testing::internal::GetCapturedStderr();
  EXPECT_LT(late, 1s) << "the only I/O thread waited for the Keychain";
  EXPECT_EQ(f.unavailable.size(), 1u);
}

}  // namespace chores_mail_test
}  // namespace dedivu_duze::mail

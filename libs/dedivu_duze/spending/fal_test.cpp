// The fal client against the fake queue on 127.0.0.1: submission, tickets,
// ledger lines and every way a wait ends.
#include "dedivu_duze/spending/fal.hpp"

#include <algorithm>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/child.hpp"
#include "common/files.hpp"
#include "common/hex.hpp"
#include "dedivu_duze/settings/net.hpp"
#include "dedivu_duze/settings/secrets.hpp"
#include "dedivu_duze/settings/test_keychain.hpp"
#include "dedivu_duze/spending/ceiling.hpp"
#include "dedivu_duze/spending/models.hpp"
#include "fakes/fal_queue.hpp"
#include "support/testsupport.hpp"

namespace spending_fal_test {

using namespace testsupport;
namespace fal = dedivu_duze::fal;
namespace spend = dedivu_duze::spend;
using common::json::Json;
using fakes::Reply;
using Kind = fal::Error::Kind;
using namespace std::chrono_literals;

TEST(FalPrice, CatalogueFirstThenTheSubstringTable) {
  const std::pair<const char*, double> cases[] = {
      {"some/kontext/max/edit", 0.08},
      {"x/flux/dev", 0.025},
      {"x/flux/schnell", 0.003},
      {"x/flux-kontext/dev", 0.04},  // "kontext" is tested before "flux"
      {"vendor/kling-something", 0.28},
      {"nothing/known", 0.05},
      {"decart/lucy-restyle", 0.05},                       // a per-clip candidate, not the table's 0.20
      {"fal-ai/kling-video/v3/pro/image-to-video", 0.56},  // per clip
  };
  for (const auto& [model, usd] : cases) EXPECT_DOUBLE_EQ(fal::price(model), usd) << model;

  // A model whose first candidate is priced per million characters falls
  // through to the table.
  for (const auto& task : dedivu_duze::models::table())
    for (const auto& c : task.candidates)
      if (c.unit.starts_with("за миллион знаков") && !c.model.empty()) {
        double table = fal::price(std::string(c.model) + "\x01");  // same substrings, no catalogue match
        EXPECT_DOUBLE_EQ(fal::price(c.model), table) << c.model;
      }
}

TEST(FalText, ShortensDataUrisAndLongBodies) {
  std::string mb(1 << 20, 'A');
  std::string body = R"({"detail":"bad image","input":"data:image/png;base64,)" + mb + R"("})";
  auto s = fal::коротко(body);
  EXPECT_EQ(s, R"({"detail":"bad image","input":"<картинка>"})");

  std::string cyr;
  for (int i = 0; i < 700; ++i) cyr += "ж";
  auto cut = fal::коротко(cyr);
  std::string h300, t300;
  for (int i = 0; i < 300; ++i) h300 += "ж";
  EXPECT_EQ(cut, h300 + " …вырезано… " + h300);
  EXPECT_EQ(fal::коротко(std::string(600, 'x')), std::string(600, 'x'));
  EXPECT_EQ(fal::коротко("a data: without the marker"), "a data: without the marker");
  EXPECT_EQ(fal::коротко("[data:x;base64,QUJD] tail data:y;base64,QQ"), "[<картинка>] tail <картинка>");
}

TEST(FalText, StrictBase64AndDataUris) {
  EXPECT_EQ(fal::data_uri("\x01\x02", "image/png"), "data:image/png;base64,AQI=");
  EXPECT_EQ(fal::from_base64("  AQI=\n"), "\x01\x02");
  EXPECT_EQ(fal::from_base64("QUJD"), "ABC");
  EXPECT_EQ(fal::from_base64(""), "");
  for (const char* bad : {"AQI", "AQJ=", "AQ==A", "A===", "AQ=I", "AQI=\x01", "QU JD", "QUJD====", "AQI_"})
    EXPECT_THROW(fal::from_base64(bad), fal::Base64Error) << bad;
}

TEST(FalAsset, TakesTheFirstStringInOrder) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"video":{"url":"V"},"image":{"url":"I"},"url":"U"})", "V"},
      {R"({"video":{"url":5},"url":"U"})", "U"},
      {R"({"image":{"url":"I"},"images":[{"url":"J"}]})", "I"},
      {R"({"videos":[],"images":[{"url":"J"}]})", "J"},
      {R"({"videos":[{"url":"W"}],"images":[{"url":"J"}]})", "W"},
      {R"({"detail":"blocked"})", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  for (const auto& [reply, url] : cases) EXPECT_EQ(fal::asset(Json::parse(reply)), url) << reply;
}

TEST(FalMedia, HttpsAnywherePlainHttpOnlyFromALocalQueuesOwnOrigin) {
  const struct {
    const char* base;  // the queue's address
    const char* url;
    bool allowed;
  } cases[] = {
      // The real queue: https only, this machine included.
      {"https://queue.fal.run", "https://v3.fal.media/files/a.png", true},
      {"https://queue.fal.run", "HTTPS://cdn.example/x", true},
      {"https://queue.fal.run", "http://127.0.0.1:8080/files/a.png", false},
      {"https://queue.fal.run", "http://localhost/a", false},
      {"https://queue.fal.run", "http://queue.fal.run/a", false},
      // A fake on this machine: its own origin over plain http, nothing else.
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/files/a.png", true},
      {"http://127.0.0.1:8080", "https://v3.fal.media/files/a.png", true},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8081/files/a.png", false},
      {"http://127.0.0.1:8080", "http://127.0.0.1/files/a.png", false},
      {"http://127.0.0.1:8080", "http://127.0.0.2:8080/a", false},
      {"http://127.0.0.1:8080", "http://localhost:8080/a", false},
      {"http://127.0.0.1:8080", "http://evil.example@127.0.0.1:8080/a", false},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080@evil.example/a", false},
      {"http://127.0.0.1:8080", "file:///etc/passwd", false},
      {"http://127.0.0.1:8080", "ftp://127.0.0.1:8080/a", false},
      {"http://127.0.0.1:8080", "data:image/png;base64,AQI=", false},
      {"http://127.1.2.3", "http://127.1.2.3/a", true},
      {"http://[::1]:9", "http://[::1]:9/a", true},
      {"http://[::1]:9", "http://[::1]:10/a", false},
      {"http://localhost:9", "http://localhost:9/a", true},
      // A plain http queue elsewhere gives plain http to no one.
      {"http://fal.example", "http://fal.example/a.png", false},
      {"http://10.0.0.1", "http://10.0.0.1/a", false},
      {"http://127.0.0.1.example.com", "http://127.0.0.1.example.com/a", false},
      {"http://127.0.0.256", "http://127.0.0.256/a", false},
      {"http://127.0.0", "http://127.0.0/a", false},
      {"", "http://127.0.0.1:8080/a", false},
  };
  for (const auto& c : cases) {
    fal::Queue q;
    q.base = c.base;
    EXPECT_EQ(fal::media_address(q, c.url), c.allowed) << c.base << " " << c.url;
  }
}

class Fal : public dedivu_duze::testing::KeychainTest {
 protected:
  Fal() {
    q.state = state;
    q.base = fake.endpoint();
    q.pause = 1ms;
    q.client = http.factory();
    q.clock = &clock;
  }

  std::vector<spend::Entry> ledger() { return spend::since(spend::path(state), 0); }
  fal::Error wait_error(const fal::Ticket& t) {
    try {
      fal::resume(q, "k-1", t);
    } catch (const fal::Error& e) {
      return e;
    }
    ADD_FAILURE() << "the wait did not fail";
    return fal::Error::timeout();
  }
  fal::Error post_error(const std::string& model, const Json& input) {
    try {
      fal::post_priced(q, "k-1", model, input, spend::Source::Images, "n", std::nullopt);
    } catch (const fal::Error& e) {
      return e;
    }
    ADD_FAILURE() << "the submission did not fail";
    return fal::Error::timeout();
  }

  common::ManualClock clock;
  fakes::FalQueue fake;
  fal::Queue q;
};

TEST_F(Fal, SubmissionWritesTheTicketBooksChargesAndRecords) {
  auto task = spend::Задача::начать("работа 1", 2.0, 6);
  fal::Наряд наряд;
  auto t = fal::post_priced(q, "k-1", "fal-ai/flux/dev", Json{{"prompt", "a cat"}, {"seed", 42}}, spend::Source::Images,
                            "кот", std::nullopt);
  EXPECT_EQ(t.request_id, "req-1");
  EXPECT_EQ(t.status_url, fake.endpoint() + "/requests/req-1/status");
  EXPECT_EQ(t.result_url, fake.endpoint() + "/requests/req-1");
  EXPECT_DOUBLE_EQ(t.usd, 0.025);

  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/fal-ai/flux/dev");
  EXPECT_EQ(calls[0].authorization, "Key k-1");
  EXPECT_EQ(Json::parse(calls[0].body), (Json{{"prompt", "a cat"}, {"seed", 42}}));

  auto text = read_file(fal::ticket_path(state, "req-1"));
  EXPECT_EQ(text, "{\n  \"request_id\": \"req-1\",\n  \"model\": \"fal-ai/flux/dev\",\n  \"status_url\": \"" +
                      t.status_url + "\",\n  \"result_url\": \"" + *t.result_url +
                      "\",\n  \"source\": \"images\",\n  \"note\": \"кот\",\n  \"usd\": 0.025,\n  \"at\": " +
                      std::to_string(spend::now(clock)) + "\n}");
  EXPECT_EQ(fal::open_tickets(state), std::vector<fal::Ticket>{t});

  auto lines = ledger();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].state, spend::State::Unknown);
  EXPECT_EQ(lines[0].request, "req-1");
  EXPECT_EQ(lines[0].provider, "fal");
  EXPECT_DOUBLE_EQ(lines[0].usd, 0.025);
  EXPECT_DOUBLE_EQ(spend::потрачено(), 0.025);
  EXPECT_EQ(spend::текущий_потолок()->calls, 1u);

  // A prompt that is not a string and a negative seed are not recorded.
  fal::post_priced(q, "k-1", "x/y", Json{{"prompt", 5}, {"seed", -3}}, spend::Source::Images, "", 0.0);
  auto records = наряд.записи();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (fal::Запись{42, "fal-ai/flux/dev", "req-1", "a cat", 0.025}));
  EXPECT_EQ(records[1], (fal::Запись{std::nullopt, "x/y", "req-2", "", 0.0}));  // a caller's 0 stays 0
}

TEST_F(Fal, RefusedSubmissionsSendOrBookNothing) {
  // Over the ceiling: nothing reaches the queue.
  {
    auto task = spend::Задача::начать("работа 2", 0.01, 6);
    auto e = post_error("fal-ai/flux/dev", Json::object());
    EXPECT_EQ(e.kind(), Kind::OverBudget);
    EXPECT_EQ(std::string(e.what()),
              "работа 2: задача уже стоила 0.00 $ при потолке 0.01 $, и этот запрос добавил бы ещё 0.03 $");
    EXPECT_EQ(fake.posts(), 0u);
  }
  // An error status, with a megabyte of picture in the body.
  auto task = spend::Задача::начать("работа 3", 2.0, 6);
  fake.submission(Reply{500, R"({"detail":[{"input":"data:image/png;base64,)" + std::string(1 << 20, 'Q') + R"("}]})"});
  auto e = post_error("fal-ai/flux/dev", Json::object());
  EXPECT_EQ(e.kind(), Kind::Refused);
  EXPECT_EQ(std::string(e.what()), R"(fal ответил 500: {"detail":[{"input":"<картинка>"}]})");

  EXPECT_TRUE(ledger().empty());
  EXPECT_TRUE(fal::open_tickets(state).empty());
  EXPECT_TRUE(common::files::entries(fal::tickets_dir(state)).empty());  // no pending record either
  EXPECT_EQ(spend::текущий_потолок()->calls, 0u);
}

// Once the queue may have taken the request, it may have charged for it: a
// POST that then fails is booked as "unknown" (with the request id the reply
// gave) and charged to the task. Only a refusal and a request that never
// left book nothing.
TEST_F(Fal, APostThatMayHaveBeenTakenIsBookedAndCharged) {
  const auto closed = bind_loopback();  // bound, not listening: the connection is refused
  struct Case {
    const char* what;
    std::optional<Reply> reply;  // none: the case sets the queue up itself
    Kind kind;
    std::string text;  // the error's text, when it is fixed
    bool booked;
    std::optional<std::string> request;
  };
  const std::string cut = "сеть: запрос POST {base}/m не прошёл: ";
  const Case cases[] = {
      {"a refusal", Reply{503, "busy"}, Kind::Refused, "fal ответил 503: busy", false, std::nullopt},
      {"never sent", std::nullopt, Kind::Net, "", false, std::nullopt},
      {"a 2xx reply with an id but no status URL", Reply{200, R"({"request_id":"r"})"}, Kind::Refused,
       "fal ответил 200: в ответе очереди нет status_url", true, "r"},
      {"a 2xx reply without either", Reply{200, R"({"request_id":5})"}, Kind::Refused,
       "fal ответил 200: в ответе очереди нет status_url", true, std::nullopt},
      {"a 2xx reply that is not JSON", Reply{200, "<html>"}, Kind::Net, "сеть: ответ очереди не JSON", true,
       std::nullopt},
      {"a 2xx reply past its limit", Reply{200, std::string(std::size_t{17} << 20, ' ')}, Kind::Net,
       cut + "ответ длиннее предела в 16 МиБ", true, std::nullopt},
      {"no answer in time", std::nullopt, Kind::Net, cut + "ответ не уложился в предел времени 300 мс", true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(state);
    fakes::FalQueue f;
    q.base = f.endpoint();
    q.client = http.factory();
    if (c.reply) f.submission(*c.reply);
    else if (std::string_view(c.what) == "never sent") q.base = "http://127.0.0.1:" + std::to_string(closed.port);
    else {
      f.shut();
      q.client = [this](auto) { return http.blocking(300ms); };
    }
    auto task = spend::Задача::начать("работа", 2.0, 6);
    auto e = post_error("m", Json::object());
    f.open();
    EXPECT_EQ(e.kind(), c.kind);
    if (!c.text.empty()) {
      std::string text = c.text;
      if (auto at = text.find("{base}"); at != std::string::npos) text.replace(at, 6, f.endpoint());
      EXPECT_EQ(std::string(e.what()), text);
    }
    const auto lines = ledger();
    if (c.booked) {
      EXPECT_EQ(lines, (std::vector<spend::Entry>{{spend::now(clock), spend::Source::Images, "fal", "m", 0.05, "n",
                                                   spend::State::Unknown, c.request}}));
      EXPECT_EQ(spend::текущий_потолок(), (spend::Потолок{"работа", 2.0, 6, 0.05, 1}));
    } else {
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(spend::текущий_потолок(), (spend::Потолок{"работа", 2.0, 6, 0, 0}));
    }
    // Booked or refused, nothing is left for a settling to book again.
    EXPECT_TRUE(common::files::entries(fal::tickets_dir(state)).empty());
    EXPECT_TRUE(fal::settle(q).empty());
    EXPECT_EQ(ledger().size(), lines.size());
  }
}

// A pending record that cannot be written would leave a request killed in
// flight without a trace: the submission is refused before anything is sent.
TEST_F(Fal, NoRequestGoesOutWithoutItsPendingRecord) {
  write_file(fal::tickets_dir(state), "not a folder");
  auto task = spend::Задача::начать("работа", 2.0, 6);
  auto e = post_error("m", Json::object());
  EXPECT_EQ(e.kind(), Kind::OverBudget);
  EXPECT_TRUE(std::string(e.what()).starts_with("запись о запросе не сохранилась, запрос не отправлен: ")) << e.what();
  EXPECT_EQ(fake.posts(), 0u);
  EXPECT_TRUE(ledger().empty());
  EXPECT_EQ(spend::текущий_потолок()->calls, 0u);
}

TEST_F(Fal, ReplyWithoutIdOrResultUrl) {
  fake.submission(Reply{200, R"({"status_url":")" + fake.endpoint() + R"(/requests/a.b/status"})"});
  auto t = fal::post_priced(q, "k-1", "m", Json::object(), spend::Source::Video, "", 0.5);
  EXPECT_EQ(t.request_id, fake.endpoint() + "/requests/a.b/status");
  EXPECT_EQ(t.result_url, std::nullopt);
  auto name = fal::ticket_path(state, t.request_id).filename().string();
  EXPECT_EQ(name.find_first_of("/:."), name.size() - 5) << name;
  fake.status("a.b", {Reply{200, R"({"status":"COMPLETED","video":{"url":"V"}})"}});
  EXPECT_EQ(fal::resume(q, "k-1", t), "V");  // the result comes from the status URL
}

TEST_F(Fal, EveryWayAWaitEnds) {
  struct Case {
    const char* what;
    std::vector<Reply> status;
    std::vector<Reply> result;
    std::optional<std::string> url;  // else the error below
    Kind kind;
    std::string text;
    std::optional<std::string> outcome;  // the booked note; none: ticket kept
  };
  const std::string ok_url = "{base}/files/req-1.png";
  const std::string huge = R"({"status":"IN_PROGRESS","logs":")" + std::string(std::size_t{16} << 20, 'x') + R"("})";
  const std::string deep = R"({"status":"COMPLETED","images":)" + std::string(200'000, '[') +
                           std::string(200'000, ']') + "}";
  const Case cases[] = {
      {"queued, then done",
       {{200, R"({"status":"IN_QUEUE"})"}, {200, R"({"status":"COMPLETED"})"}},
       {},
       ok_url,
       Kind::Net,
       "",
       "результат получен"},
      {"done without an asset",
       {{200, R"({"status":"COMPLETED"})"}},
       {{200, R"({"detail":"blocked"})"}},
       std::nullopt,
       Kind::Refused,
       R"(fal ответил 200: "blocked")",
       "модель отвергла запрос"},
      {"a failure state",
       {{200, R"({"status":"FAILED","error":"x"})"}},
       {},
       std::nullopt,
       Kind::Refused,
       R"(fal ответил 200: состояние FAILED: {"error":"x","status":"FAILED"})",
       "провайдер сообщил об ошибке"},
      {"no state",
       {{200, R"({"a":1})"}},
       {},
       std::nullopt,
       Kind::Refused,
       R"(fal ответил 200: состояние неизвестно: {"a":1})",
       "провайдер сообщил об ошибке"},
      {"a refusal on the result",
       {{200, R"({"status":"COMPLETED"})"}},
       {{422, R"({"detail":"nsfw"})"}},
       std::nullopt,
       Kind::Refused,
       R"(fal ответил 200: "nsfw")",
       "модель отвергла запрос"},
      {"429 on the poll",
       {{429, R"({"detail":"slow down"})"}},
       {},
       std::nullopt,
       Kind::Net,
       "сеть: опрос очереди: ответ 429",
       std::nullopt},
      {"500 on the poll",
       {{500, R"({"status":"x"})"}},
       {},
       std::nullopt,
       Kind::Net,
       "сеть: опрос очереди: ответ 500",
       std::nullopt},
      {"a poll that is not JSON",
       {{200, "<html>"}},
       {},
       std::nullopt,
       Kind::Net,
       "сеть: ответ очереди не JSON",
       std::nullopt},
      {"503 on the result",
       {{200, R"({"status":"COMPLETED"})"}},
       {{503, R"({"detail":"down"})"}},
       std::nullopt,
       Kind::Net,
       "сеть: результат: ответ 503",
       std::nullopt},
      // Replies past what any real one could be: the paid result is not given up.
      {"a poll past the reply limit",
       {{200, huge}},
       {},
       std::nullopt,
       Kind::Net,
       "сеть: запрос GET {base}/requests/req-1/status не прошёл: ответ длиннее предела в 16 МиБ",
       std::nullopt},
      {"a result past the reply limit",
       {{200, R"({"status":"COMPLETED"})"}},
       {{200, huge}},
       std::nullopt,
       Kind::Net,
       "сеть: запрос GET {base}/requests/req-1 не прошёл: ответ длиннее предела в 16 МиБ",
       std::nullopt},
      {"a poll nested 200,000 deep",
       {{200, deep}},
       {},
       std::nullopt,
       Kind::Net,
       "сеть: ответ очереди не JSON",
       std::nullopt},
      {"a result nested 200,000 deep",
       {{200, R"({"status":"COMPLETED"})"}},
       {{200, deep}},
       std::nullopt,
       Kind::Net,
       "сеть: результат не JSON",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(state);
    fakes::FalQueue f;
    q.base = f.endpoint();
    f.status("req-1", c.status);
    if (!c.result.empty()) f.result("req-1", c.result);
    auto t = fal::post_priced(q, "k-1", "m", Json::object(), spend::Source::Images, "n", 0.1);
    auto replace = [&](std::string s) {
      if (auto at = s.find("{base}"); at != std::string::npos) s.replace(at, 6, f.endpoint());
      return s;
    };
    if (c.url) {
      EXPECT_EQ(fal::resume(q, "k-1", t), replace(*c.url));
    } else {
      auto e = wait_error(t);
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(std::string(e.what()), replace(c.text));
    }
    auto lines = ledger();
    EXPECT_EQ(fs::exists(fal::ticket_path(state, "req-1")), !c.outcome);
    ASSERT_EQ(lines.size(), c.outcome ? 2u : 1u);
    if (c.outcome) {
      EXPECT_EQ(lines[1].note, *c.outcome);
      EXPECT_EQ(lines[1].state, spend::State::Confirmed);
      EXPECT_EQ(lines[1].request, "req-1");
      EXPECT_EQ(lines[1].usd, 0);
    }
    EXPECT_EQ(f.posts(), 1u);
    EXPECT_EQ(f.authorizations(), f.calls().size());
  }
}

TEST_F(Fal, TheKeyGoesOnlyToTheQueuesOwnHost) {
  fakes::FalQueue other;
  auto t = fal::post_priced(q, "k-1", "m", Json::object(), spend::Source::Images, "n", 0.1);
  for (auto& [status, result] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {other.endpoint() + "/requests/req-1/status", t.result_url},
           {t.status_url, other.endpoint() + "/requests/req-1"},
           {"file:///etc/passwd", std::nullopt},
       }) {
    auto bent = t;
    bent.status_url = status;
    bent.result_url = result;
    auto e = wait_error(bent);
    EXPECT_EQ(e.kind(), Kind::Net) << status;
  }
  EXPECT_TRUE(other.calls().empty());
  EXPECT_TRUE(fs::exists(fal::ticket_path(state, "req-1")));
  EXPECT_EQ(ledger().size(), 1u);
}

TEST_F(Fal, TimeoutAfterNineHundredSecondsKeepsTheTicket) {
  q.pause = 5s;
  fake.status("req-1", {Reply{200, R"({"status":"IN_PROGRESS"})"}});
  auto t = fal::post_priced(q, "k-1", "m", Json::object(), spend::Source::Images, "n", 0.1);
  auto before = clock.steady();
  auto e = wait_error(t);
  EXPECT_EQ(e.kind(), Kind::Timeout);
  EXPECT_EQ(std::string(e.what()), "fal не прислал результат за отведённое время");
  EXPECT_EQ(clock.steady() - before, 900s);
  EXPECT_EQ(fake.calls().size(), 1u + 180u);  // the submission and one poll per 5 s
  EXPECT_TRUE(fs::exists(fal::ticket_path(state, "req-1")));
  EXPECT_EQ(spend::unresolved(spend::path(state), 0).size(), 1u);
}

TEST_F(Fal, OpenTicketsListsOnlyWholeJsonFiles) {
  EXPECT_TRUE(fal::open_tickets(state).empty());
  auto t = fal::post_priced(q, "k-1", "m", Json::object(), spend::Source::Images, "n", 0.1);
  auto dir = fal::tickets_dir(state);
  write_file(dir / "b.JSON", fal::to_text(t));
  write_file(dir / "c.json.bak", fal::to_text(t));
  write_file(dir / "d.json", fal::to_text(t).substr(0, 40));  // torn
  write_file(dir / "e.json", "{}");
  write_file(dir / "f.json", "\xEF\xBB\xBF" + fal::to_text(t));
  EXPECT_EQ(fal::open_tickets(state), (std::vector<fal::Ticket>{t, t}));
}

TEST_F(Fal, KeyAndDownload) {
  EXPECT_EQ(([&] {
              try {
                fal::key(state);
              } catch (const fal::Error& e) {
                return std::string(e.what());
              }
              return std::string("no error");
            }()),
            "ключ fal не задан");
  dedivu_duze::secrets::set(state, "FAL_KEY", "  \t");
  EXPECT_THROW(fal::key(state), fal::Error);
  dedivu_duze::secrets::set(state, "FAL_KEY", "abc");
  EXPECT_EQ(fal::key(state), "abc");

  fake.file("a.png", "PNG");
  EXPECT_EQ(fal::download(q, fake.endpoint() + "/files/a.png"), "PNG");
  const fs::path saved = dir / "shoot" / "a.png";
  fal::download(q, fake.endpoint() + "/files/a.png", saved);
  EXPECT_EQ(read_file(saved), "PNG");
  for (auto url : {fake.endpoint() + "/files/none.png", std::string("file:///etc/hostname")}) {
    for (bool to_file : {false, true}) {
      try {
        if (to_file) fal::download(q, url, dir / "shoot" / "none.png");
        else fal::download(q, url);
        ADD_FAILURE() << url;
      } catch (const fal::Error& e) {
        EXPECT_EQ(e.kind(), Kind::Net) << url;
      }
    }
  }
  EXPECT_FALSE(fs::exists(dir / "shoot" / "none.png"));
  for (const auto& c : fake.calls()) EXPECT_EQ(c.authorization, "");
}

// A result naming another listener of this machine, directly or by a
// redirect from the queue's own files, sends it nothing.
TEST_F(Fal, AnotherLocalListenerGetsNoRequest) {
  fakes::FalQueue other;
  other.file("a.png", "OTHER");
  fake.redirect("away.png", other.endpoint() + "/files/a.png");
  const std::string away = other.endpoint() + "/files/a.png";
  for (const auto& url : {away, fake.endpoint() + "/files/away.png"}) {
    for (bool to_file : {false, true}) {
      try {
        if (to_file) fal::download(q, url, dir / "shoot" / "a.png");
        else fal::download(q, url);
        ADD_FAILURE() << url;
      } catch (const fal::Error& e) {
        EXPECT_EQ(e.kind(), Kind::Net) << url;
        EXPECT_NE(std::string(e.what()).find("не https"), std::string::npos) << e.what();
      }
    }
  }
  EXPECT_TRUE(other.calls().empty());
  EXPECT_FALSE(fs::exists(dir / "shoot" / "a.png"));
}

// The files of the tickets folder, sorted.
std::vector<fs::path> files_in(const fs::path& dir) {
  auto all = common::files::entries(dir);
  std::sort(all.begin(), all.end());
  return all;
}

spend::Entry submitted(std::int64_t at, spend::Source source, std::string model, double usd, std::string note,
                       std::optional<std::string> request) {
  return spend::Entry{
      at, source, "fal", std::move(model), usd, std::move(note), spend::State::Unknown, std::move(request)};
}

TEST_F(Fal, APendingRecordStandsForTheRequestWhileItsPostIsOut) {
  fake.shut();
  std::optional<fal::Ticket> t;
  std::thread submitter([&] {
    try {
      t = fal::post_priced(q, "k-1", "fal-ai/flux/dev", Json{{"prompt", "a cat"}}, spend::Source::Images, "кот",
                           std::nullopt);
    } catch (const fal::Error& e) {
      ADD_FAILURE() << e.what();
    }
  });
  ASSERT_TRUE(fake.arrived(1));
  auto files = files_in(fal::tickets_dir(state));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension().native(), fal::pending_extension);
  EXPECT_EQ(fal::pending_from_text(read_file(files[0])),
            (fal::Pending{"fal-ai/flux/dev", spend::Source::Images, "кот", 0.025, spend::now(clock)}));
  EXPECT_EQ(mode_of(files[0]), 0600u);
  EXPECT_TRUE(ledger().empty());

  fake.pass();
  submitter.join();
  ASSERT_TRUE(t);
  // The record became the ticket: one file, under the ticket's name.
  EXPECT_EQ(files_in(fal::tickets_dir(state)), std::vector<fs::path>{fal::ticket_path(state, "req-1")});
  EXPECT_EQ(fal::from_text(read_file(fal::ticket_path(state, "req-1"))), *t);
  EXPECT_EQ(ledger().size(), 1u);
}

// The states a process ended at leaves behind, all in one folder, put right
// once: a second settling books nothing more. The task open meanwhile is not
// charged: the money was spent by the runs that ended.
TEST_F(Fal, SettlingBooksWhatEndedSubmissionsLeftOnce) {
  const auto dir = fal::tickets_dir(state);
  const auto url = fake.endpoint() + "/requests/";
  const fal::Pending out{"m/out", spend::Source::Video, "ушёл", 0.5, 1000};
  const fal::Pending again{"m/again", spend::Source::Images, "снова", 0.2, 1001};
  const fal::Ticket kept{"req-k", "m/k", url + "req-k/status", std::nullopt, spend::Source::Images, "k", 0.3, 1002};
  const fal::Ticket bare{"req-b", "m/b", url + "req-b/status", std::nullopt, spend::Source::Images, "b", 0.4, 1003};
  const fal::Ticket held{"req-h", "m/h", url + "req-h/status", std::nullopt, spend::Source::Footage, "h", 0.6, 1004};
  write_file(dir / "1000-7-0.отправка", fal::to_text(out));                  // ended during its POST
  write_file(dir / "1001-7-0.отправка", fal::to_text(again));                // booked by a settling that ended
  write_file(dir / "1004-7-0.отправка", fal::to_text(held));                 // ended before the rename
  write_file(dir / "1005-7-0.отправка", fal::to_text(out).substr(0, 30));    // ended while writing it
  write_file(fal::ticket_path(state, kept.request_id), fal::to_text(kept));  // booked as usual
  write_file(fal::ticket_path(state, bare.request_id), fal::to_text(bare));  // ended before its line
  const spend::Ledger l{spend::path(state), clock};
  const auto out_line = submitted(1000, spend::Source::Video, "m/out", 0.5, "ушёл", std::nullopt);
  const auto again_line = submitted(1001, spend::Source::Images, "m/again", 0.2, "снова", std::nullopt);
  spend::note(l, again_line);
  spend::note(l, submitted(1002, spend::Source::Images, "m/k", 0.3, "k", "req-k"));

  auto task = spend::Задача::начать("съёмка", 0, 0);
  auto lost = fal::settle(q);
  std::sort(lost.begin(), lost.end(), [](const auto& a, const auto& b) { return a.model < b.model; });
  EXPECT_EQ(lost, (std::vector<spend::Entry>{again_line, out_line}));

  auto lines = ledger();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], out_line);
  std::vector<spend::Entry> tickets(lines.begin() + 3, lines.end());  // in the folder's listing order
  std::sort(tickets.begin(), tickets.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
  EXPECT_EQ(tickets, (std::vector<spend::Entry>{submitted(1003, spend::Source::Images, "m/b", 0.4, "b", "req-b"),
                                                submitted(1004, spend::Source::Footage, "m/h", 0.6, "h", "req-h")}));
  EXPECT_EQ(files_in(dir), (std::vector<fs::path>{fal::ticket_path(state, "req-b"), fal::ticket_path(state, "req-h"),
                                                  fal::ticket_path(state, "req-k")}));
  EXPECT_EQ(fal::from_text(read_file(fal::ticket_path(state, "req-h"))), held);
  EXPECT_EQ(spend::текущий_потолок(), (spend::Потолок{"съёмка", 0, 0, 0, 0}));

  EXPECT_TRUE(fal::settle(q).empty());
  EXPECT_EQ(ledger().size(), 5u);
}

// A record that holds its reply and is keyed to a caller's file gets that
// file, where it is missing, before it gets the ticket's name: whoever
// collects the ticket next leaves the caller what takes the request up.
TEST_F(Fal, SettlingWritesAMissingKeyedFileBeforeNamingTheTicket) {
  const struct {
    const char* why;
    std::optional<std::string> there;  // the keyed file beforehand
    bool folder;                       // whether the caller's folder is there
    bool written;
  } cases[] = {
      {"missing", std::nullopt, true, true},
      {"the caller's own, of a later request", "req-9\nabc\n{}", true, false},
      {"its folder gone with its reel", std::nullopt, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string id = "req-" + std::to_string(++n);
    const fs::path folder = dir / id;
    if (c.folder) fs::create_directory(folder);
    if (c.there) write_file(folder / "кадр.запрос", *c.there);
    fal::Ticket t{id,  "m", fake.endpoint() + "/requests/" + id + "/status", std::nullopt, spend::Source::Video, "n",
                  0.1, 1000};
    t.keyed = fal::Keyed{folder / "кадр.запрос", "d-" + id};
    write_file(fal::tickets_dir(state) / ("1000-7-" + std::to_string(n) + ".отправка"), fal::to_text(t));

    fal::settle(q);
    EXPECT_EQ(fal::from_text(read_file(fal::ticket_path(state, id))), t);
    if (c.written) EXPECT_EQ(read_file(t.keyed->file), fal::keyed_text(q, t));
    else if (c.there) EXPECT_EQ(read_file(t.keyed->file), *c.there);
    else EXPECT_FALSE(fs::exists(folder));
  }
}

// Holds the reservation of `state` in another process until the returned
// stdin is closed.
struct Holder {
  common::child::Child child;
  common::Fd in, out;
};
Holder hold_reservation(const fs::path& state) {
  common::child::Command cmd;
  cmd.program = VIREZOV_BINARY_DIR "/tests/spend_lock_holder";
  cmd.args = {state.string(), "0"};
  cmd.in = common::child::Stdio::Pipe;
  cmd.out = common::child::Stdio::Pipe;
  Holder h{common::child::spawn(cmd), {}, {}};
  h.in = h.child.take_stdin();
  h.out = h.child.take_stdout();
  std::string line;
  common::io::read_line(h.out.get(), line);
  EXPECT_EQ(line, "held");
  return h;
}

TEST_F(Fal, ResumingATicketWithoutItsLineBooksItUnderTheReservationFirst) {
  const fal::Ticket t{"req-1",
                      "m",
                      fake.endpoint() + "/requests/req-1/status",
                      fake.endpoint() + "/requests/req-1",
                      spend::Source::Images,
                      "n",
                      0.3,
                      1234};
  write_file(fal::ticket_path(state, t.request_id), fal::to_text(t));
  auto task = spend::Задача::начать("съёмка", 0, 0);

  auto holder = hold_reservation(state);
  std::string url;
  std::thread waiter([&] {
    try {
      url = fal::resume(q, "k-1", t);
    } catch (const fal::Error& e) {
      ADD_FAILURE() << e.what();
    }
  });
  ASSERT_TRUE(eventually([] { return blocked_on_flock(::getpid()); }));
  EXPECT_TRUE(ledger().empty());
  EXPECT_TRUE(fake.calls().empty());
  holder.in.reset();
  EXPECT_TRUE(holder.child.wait().success());
  waiter.join();

  EXPECT_EQ(url, fake.endpoint() + "/files/req-1.png");
  auto lines = ledger();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], submitted(1234, spend::Source::Images, "m", 0.3, "n", "req-1"));
  EXPECT_EQ(lines[1].note, "результат получен");
  EXPECT_EQ(spend::текущий_потолок(), (spend::Потолок{"съёмка", 0, 0, 0, 0}));
}

// The queue's clock, which also stamps the ledger lines, told each time a
// line is stamped.
class StampWatch final : public common::Clock {
 public:
  StampWatch(common::Clock& base, std::function<void()> on_stamp) : base_(base), on_stamp_(std::move(on_stamp)) {}
  Wall now() const override {
    on_stamp_();
    return base_.now();
  }
  Mono steady() const override { return base_.steady(); }
  void sleep_for(Duration d) override { base_.sleep_for(d); }
  bool driven() const override { return true; }

 private:
  common::Clock& base_;
  std::function<void()> on_stamp_;
};

TEST_F(Fal, AnOutcomeIsBookedWhileItsTicketIsStillThere) {
  const std::pair<const char*, std::vector<Reply>> finals[] = {
      {"a result", {}},
      {"a refusal", {{200, R"({"detail":"blocked"})"}}},
      {"a failure state", {}},
  };
  int n = 0;
  for (const auto& [what, result] : finals) {
    SCOPED_TRACE(what);
    const std::string id = "req-" + std::to_string(++n);
    if (!result.empty()) fake.result(id, result);
    if (std::string_view(what) == "a failure state") fake.status(id, {{200, R"({"status":"FAILED"})"}});
    auto t = fal::post_priced(q, "k-1", "m", Json::object(), spend::Source::Images, "n", 0.1);
    ASSERT_EQ(t.request_id, id);
    std::vector<bool> ticket_there;
    StampWatch watch(clock, [&] { ticket_there.push_back(fs::exists(fal::ticket_path(state, id))); });
    auto watched = q;
    watched.clock = &watch;
    try {
      fal::resume(watched, "k-1", t);
    } catch (const fal::Error&) {
    }
    EXPECT_EQ(ticket_there, std::vector<bool>{true});
    EXPECT_FALSE(fs::exists(fal::ticket_path(state, id)));
  }
}

// Two processes submit at once against a slow queue: the second waits for
// the reservation through the first one's POST, ticket and ledger line. The
// second is then killed with its request out, and what it left is booked.
TEST(FalProcesses, TheReservationCoversThePostTheTicketAndTheLine) {
  TempDir dir;
  const fs::path state = dir / "state";
  fakes::FalQueue fake;
  fake.shut();
  std::mutex m;
  std::vector<std::pair<bool, std::size_t>> at_post;  // the first ticket there, ledger lines
  fake.on_submission([&] {
    std::lock_guard g(m);
    at_post.emplace_back(fs::exists(fal::ticket_path(state, "req-1")), spend::since(spend::path(state), 0).size());
  });
  auto submit = [&](const char* note) {
    common::child::Command cmd;
    cmd.program = VIREZOV_BINARY_DIR "/tests/fal_submitter";
    cmd.args = {state.string(), fake.endpoint(), note};
    cmd.out = common::child::Stdio::Pipe;
    return common::child::spawn(cmd);
  };

  auto first = submit("первый");
  auto first_out = first.take_stdout();
  ASSERT_TRUE(fake.arrived(1));
  auto second = submit("второй");
  // The second waits for the reservation instead of posting alongside.
  ASSERT_TRUE(eventually([&] { return blocked_on_flock(second.pid()) || fake.arrivals() > 1; }));
  ASSERT_EQ(fake.arrivals(), 1u);

  fake.pass();
  std::string line;
  common::io::read_line(first_out.get(), line);
  EXPECT_EQ(line, "req-1");
  EXPECT_TRUE(first.wait().success());
  ASSERT_TRUE(fake.arrived(2));
  {
    std::lock_guard g(m);
    EXPECT_EQ(at_post, (std::vector<std::pair<bool, std::size_t>>{{false, 0}, {true, 1}}));
  }

  // Killed while its request is out: its pending record is all that tells.
  second.kill();
  fake.open();
  auto pending = files_in(fal::tickets_dir(state));
  ASSERT_EQ(pending.size(), 2u);
  fal::Queue q;
  q.state = state;
  q.base = fake.endpoint();
  auto lost = fal::settle(q);
  ASSERT_EQ(lost.size(), 1u);
  const auto now = spend::now(common::Clock::system());
  EXPECT_LE(lost[0].at, now);
  EXPECT_GE(lost[0].at, now - 600);
  EXPECT_EQ(lost[0], submitted(lost[0].at, spend::Source::Images, "fal-ai/flux/dev", 0.25, "второй", std::nullopt));
  auto lines = spend::since(spend::path(state), 0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].request, "req-1");
  EXPECT_EQ(lines[1], lost[0]);
  EXPECT_EQ(files_in(fal::tickets_dir(state)), std::vector<fs::path>{fal::ticket_path(state, "req-1")});
}

TEST(FalOrigin, SchemeHostAndPort) {
  using dedivu_duze::net::origin;
  using O = dedivu_duze::net::Origin;
  EXPECT_EQ(origin("https://queue.fal.run/x"), (O{"https", "queue.fal.run", 443}));
  EXPECT_EQ(origin("HTTP://User:pw@Host:8080?q"), (O{"http", "host", 8080}));
  EXPECT_EQ(origin("http://[::1]:9/x"), (O{"http", "[::1]", 9}));
  for (auto bad : {"file:///etc/passwd", "ftp://h/", "http://", "http://h:99999/", "http://h:x/", "h/x"})
    EXPECT_EQ(origin(bad), std::nullopt) << bad;
  // libcurl is handed an address as a C string and goes where its text up to
  // the first NUL says: "evil.example" here, whatever follows the NUL.
  using namespace std::string_view_literals;
  const auto nul = "https://evil.example\0@queue.fal.run/x"sv;
  EXPECT_EQ(origin(nul), std::nullopt);
  fal::Queue q;
  q.base = "https://queue.fal.run";
  EXPECT_FALSE(fal::on_queue_host(q, nul));
}

// A keyed file reads the same with a byte-order mark before it, or with its
// lines ended by CRLF, as an editor may leave them.
TEST(FalKeyed, AByteOrderMarkOrCrlfLineEndsChangeNothing) {
  TempDir dir;
  const struct {
    const char* text;
    std::optional<std::string> id, digest, status_url;
  } cases[] = {
      {" req-1\n", "req-1", std::nullopt, std::nullopt},
      {"req-1\nabc\n", "req-1", "abc", std::nullopt},
      {"req-1\nabc\n{\"status_url\":\"https://queue.fal.run/r/status\"}", "req-1", "abc",
       "https://queue.fal.run/r/status"},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {" \n", std::nullopt, std::nullopt, std::nullopt},
      // What is read is written back as "{id}\n{digest}\n…" and must read the same.
      {"req-1\r\r\nabc\r\r\n", "req-1", "abc", std::nullopt},
  };
  const std::string kMark = "\xEF\xBB\xBF";
  const auto crlf = [](std::string text) {
    for (auto at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) text.insert(at, "\r");
    return text;
  };
  for (const auto& c : cases)
    for (const std::string& text : {std::string(c.text), kMark + c.text, crlf(c.text), kMark + crlf(c.text)}) {
      SCOPED_TRACE(text);
      write_file(dir / "кадр.запрос", text);
      const auto r = fal::read_keyed(dir / "кадр.запрос");
      ASSERT_EQ(r.has_value(), c.id.has_value());
      if (!r) continue;
      EXPECT_EQ(r->request_id, *c.id);
      EXPECT_EQ(r->digest, c.digest);
      EXPECT_EQ(r->status_url, c.status_url);
    }
}

}  // namespace spending_fal_test

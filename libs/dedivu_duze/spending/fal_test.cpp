// The fal client against the fake queue on 127.0.0.1: submission, tickets,
// ledger lines and every way a wait ends.
#include "dedivu_duze/spending/fal.hpp"

#include <gtest/gtest.h>

#include "common/hex.hpp"
#include "dedivu_duze/settings/net.hpp"
#include "dedivu_duze/settings/secrets.hpp"
#include "dedivu_duze/spending/ceiling.hpp"
#include "dedivu_duze/spending/models.hpp"
#include "fakes/fal_queue.hpp"
#include "dedivu_duze/settings/test_keychain.hpp"
#include "support/testsupport.hpp"

namespace {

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
  auto t = fal::post_priced(q, "k-1", "fal-ai/flux/dev", Json{{"prompt", "a cat"}, {"seed", 42}},
                            spend::Source::Images, "кот", std::nullopt);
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
  fake.submission(
      Reply{500, R"({"detail":[{"input":"data:image/png;base64,)" + std::string(1 << 20, 'Q') + R"("}]})"});
  auto e = post_error("fal-ai/flux/dev", Json::object());
  EXPECT_EQ(e.kind(), Kind::Refused);
  EXPECT_EQ(std::string(e.what()), R"(fal ответил 500: {"detail":[{"input":"<картинка>"}]})");
  // A 2xx reply without a status URL, and one that is not JSON.
  fake.submission(Reply{200, R"({"request_id":"r"})"});
  e = post_error("m", Json::object());
  EXPECT_EQ(std::string(e.what()), "fal ответил 200: в ответе очереди нет status_url");
  fake.submission(Reply{200, "<html>"});
  EXPECT_EQ(post_error("m", Json::object()).kind(), Kind::Net);

  EXPECT_TRUE(ledger().empty());
  EXPECT_TRUE(fal::open_tickets(state).empty());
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
  const Case cases[] = {
      {"queued, then done", {{200, R"({"status":"IN_QUEUE"})"}, {200, R"({"status":"COMPLETED"})"}}, {}, ok_url,
       Kind::Net, "", "результат получен"},
      {"done without an asset", {{200, R"({"status":"COMPLETED"})"}}, {{200, R"({"detail":"blocked"})"}},
       std::nullopt, Kind::Refused, R"(fal ответил 200: "blocked")", "модель отвергла запрос"},
      {"a failure state", {{200, R"({"status":"FAILED","error":"x"})"}}, {}, std::nullopt, Kind::Refused,
       R"(fal ответил 200: состояние FAILED: {"error":"x","status":"FAILED"})", "провайдер сообщил об ошибке"},
      {"no state", {{200, R"({"a":1})"}}, {}, std::nullopt, Kind::Refused,
       R"(fal ответил 200: состояние неизвестно: {"a":1})", "провайдер сообщил об ошибке"},
      {"a refusal on the result", {{200, R"({"status":"COMPLETED"})"}}, {{422, R"({"detail":"nsfw"})"}},
       std::nullopt, Kind::Refused, R"(fal ответил 200: "nsfw")", "модель отвергла запрос"},
      {"429 on the poll", {{429, R"({"detail":"slow down"})"}}, {}, std::nullopt, Kind::Net,
       "сеть: опрос очереди: ответ 429", std::nullopt},
      {"500 on the poll", {{500, R"({"status":"x"})"}}, {}, std::nullopt, Kind::Net, "сеть: опрос очереди: ответ 500",
       std::nullopt},
      {"a poll that is not JSON", {{200, "<html>"}}, {}, std::nullopt, Kind::Net, "сеть: ответ очереди не JSON",
       std::nullopt},
      {"503 on the result", {{200, R"({"status":"COMPLETED"})"}}, {{503, R"({"detail":"down"})"}}, std::nullopt,
       Kind::Net, "сеть: результат: ответ 503", std::nullopt},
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
      EXPECT_EQ(std::string(e.what()), c.text);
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
  EXPECT_EQ(fal::download(q.client, fake.endpoint() + "/files/a.png"), "PNG");
  for (auto url : {fake.endpoint() + "/files/none.png", std::string("file:///etc/hostname")}) {
    try {
      fal::download(q.client, url);
      ADD_FAILURE() << url;
    } catch (const fal::Error& e) {
      EXPECT_EQ(e.kind(), Kind::Net) << url;
    }
  }
  for (const auto& c : fake.calls()) EXPECT_EQ(c.authorization, "");
}

TEST(FalOrigin, SchemeHostAndPort) {
  using dedivu_duze::net::origin;
  using O = dedivu_duze::net::Origin;
  EXPECT_EQ(origin("https://queue.fal.run/x"), (O{"https", "queue.fal.run", 443}));
  EXPECT_EQ(origin("HTTP://User:pw@Host:8080?q"), (O{"http", "host", 8080}));
  EXPECT_EQ(origin("http://[::1]:9/x"), (O{"http", "[::1]", 9}));
  for (auto bad : {"file:///etc/passwd", "ftp://h/", "http://", "http://h:99999/", "http://h:x/", "h/x"})
    EXPECT_EQ(origin(bad), std::nullopt) << bad;
}

}  // namespace

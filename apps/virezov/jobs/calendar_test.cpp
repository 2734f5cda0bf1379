/*
 * Checks how apply_calendar turns an agent's answer into calendar changes on a fake Google and
 * into one Outcome, and how first_line cuts text. The fixture points both the OAuth and the
 * Calendar address at the same fake, so token and event requests land in one request log. Secrets
 * are stored only by sign_in, and apply builds a fresh google(context) on each call. TZ is pinned
 * to Moscow for every test, and expected times such as 12.08 05:00 are given under it.
 */
#include "jobs/calendar.hpp"

#include <gtest/gtest.h>

#include "common/runtime.hpp"
#include "dedivu_duze/components/test_machine.hpp"
#include "fakes/google.hpp"
#include "support/testsupport.hpp"

namespace virezov {
namespace jobs_calendar_test {

using testsupport::EnvGuard;
namespace secrets = dedivu_duze::secrets;

// Cyrillic letters take two bytes each, so repeat("я", 250) is 500 bytes but 250 characters, and
// the 200-character cut counts characters.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct Calendar : ::testing::Test {
  dedivu_duze::testing::Machine machine;
  // The state folder is the machine's.
  dedivu_duze::context::Context context = dedivu_duze::context::Context::under(machine.dir.path(),
                                                                               common::Clock::system());
  EnvGuard tz{"TZ", "Europe/Moscow"};
  fakes::Google fake;

  Calendar() { context.services.google_oauth = context.services.google_calendar = fake.base_url(); }

  void sign_in() {
    secrets::set(machine.state, "GOOGLE_CLIENT_ID", "id");
    secrets::set(machine.state, "GOOGLE_CLIENT_SECRET", "client-secret");
    secrets::set(machine.state, "GOOGLE_REFRESH_TOKEN", "refresh-token");
  }
  // Runs the coroutine to its end on the calling thread; the lambda writes into `out` by reference
  // before block_on returns.
  Outcome apply(const std::string& answer) {
    Outcome out;
    common::block_on(
        [&]() -> boost::asio::awaitable<void> { out = co_await apply_calendar(answer, google(context)); }());
    return out;
  }
};

const std::string kCreate = R"({"action": "create", "title": "Обед", "start": 1786500000, "end": 1786503600})";
const std::string kGone = "/calendar/v3/calendars/primary/events/gone";
const std::string kNotFound = R"({"error": {"code": 404}})";

TEST_F(Calendar, ResultsAreComposedChangeByChange) {
  sign_in();
  // Two refusals with different bodies: the failure text quotes each body as it came, JSON or not.
  fake.answer("PATCH", kGone, 404, kNotFound);
  fake.answer("PATCH", kGone + "2", 404, "nope");
  const std::string long_line = repeat("я", 250);
  struct Case {
    std::string answer;
    Outcome want;
    std::size_t requests;  // token and change requests the answer causes
  };
  // In order: two good changes, four requests (one token and one change request each); a move
  // failing after a create, still a success; two failed cancels, a failure; an empty list, success
  // with no request. Then answers refused whole before any request: no JSON, JSON followed by more
  // braces, a fractional time, an unknown action beside a good create, a repeated key, a first
  // line over 200 characters and an empty answer.
  const Case cases[] = {
      {"Вот: {\"changes\": [" + kCreate + R"(, {"action": "cancel", "id": "e2"}]} — готово)",
       {true, "создана «Обед» на 12.08 05:00; отменена e2"},
       4},
      {"{\"changes\": [" + kCreate + R"(, {"action": "move", "id": "gone", "start": 1786500000, "end": 1786503600}]})",
       {true,
        "создана «Обед» на 12.08 05:00. Не вышло: перенесена gone на 12.08 05:00: Google ответил 404: " + kNotFound},
       4},
      {R"({"changes": [{"action": "cancel", "id": "gone"}, {"action": "cancel", "id": "gone2"}]})",
       {false, "отменена gone: Google ответил 404: " + kNotFound + "; отменена gone2: Google ответил 404: nope"},
       4},
      {R"(Вот: {"changes": []} — готово)", {true, "календарь менять не пришлось"}, 0},
      {"нечего менять", {false, "мозг не вернул изменения календаря. Ответ: нечего менять"}, 0},
      {"ok {\"changes\": [" + kCreate + "]} {x}\nвторая строка",
       {false, "мозг не вернул изменения календаря. Ответ: ok {\"changes\": [" + kCreate + "]} {x}"},
       0},
      {R"({"changes": [{"action": "create", "title": "A", "start": 1786500000.5, "end": 1786503600}]})",
       {false,
        R"(мозг не вернул изменения календаря. Ответ: {"changes": [{"action": "create", "title": "A", "start": 1786500000.5, "end": 1786503600}]})"},
       0},
      {"{\"changes\": [" + kCreate + R"(, {"action": "delete", "id": "e1"}]})",
       {false, "мозг не вернул изменения календаря. Ответ: {\"changes\": [" + kCreate +
                   R"(, {"action": "delete", "id": "e1"}]})"},
       0},
      {R"({"changes": [{"action": "cancel", "id": "e1", "id": "e2"}]})",
       {false,
        R"(мозг не вернул изменения календаря. Ответ: {"changes": [{"action": "cancel", "id": "e1", "id": "e2"}]})"},
       0},
      {long_line + "\r\n{\"changes\": [}",
       {false, "мозг не вернул изменения календаря. Ответ: " + repeat("я", 200)},
       0},
      {"", {false, "мозг не вернул изменения календаря. Ответ: "}, 0},
  };
  // The fake's log grows across cases, so each case's request count is the difference from the
  // previous total.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(apply(c.answer), c.want) << c.answer;
    std::size_t now = fake.requests().size();
    EXPECT_EQ(now - seen, c.requests) << c.answer;
    seen = now;
  }
}

// Without secrets every change fails on its own with the sign-in text and nothing is sent; with
// secrets but a refused token, each change asks for its own token and none reaches the calendar.
TEST_F(Calendar, SignInFailuresFailEveryChange) {
  const std::string answer = "{\"changes\": [" + kCreate + R"(, {"action": "cancel", "id": "e2"}]})";
  EXPECT_EQ(
      apply(answer),
      (Outcome{false,
               "создана «Обед» на 12.08 05:00: вход в Google не выполнен; отменена e2: вход в Google не выполнен"}));
  EXPECT_TRUE(fake.requests().empty());

  sign_in();
  fake.answer("POST", "/token", 400, R"({"error": "invalid_grant"})");
  EXPECT_EQ(apply(answer),
            (Outcome{false,
                     "создана «Обед» на 12.08 05:00: Google ответил 400: {\"error\": \"invalid_grant\"}; "
                     "отменена e2: Google ответил 400: {\"error\": \"invalid_grant\"}"}));
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u) << "one token request per change, nothing else";
  for (const auto& r : requests) EXPECT_EQ(r.target, "/token");
}

// A carriage return is dropped only right before the line feed, and a lone one stays; 201 two-byte
// letters are cut to 200 characters, which is 400 bytes.
TEST(FirstLine, CutAtTheLineEndAndAt200Characters) {
  EXPECT_EQ(first_line(""), "");
  EXPECT_EQ(first_line("a\r\nb"), "a");
  EXPECT_EQ(first_line("a\rb\nc"), "a\rb");
  EXPECT_EQ(first_line("\nb"), "");
  EXPECT_EQ(first_line(repeat("ё", 201)), repeat("ё", 200));
  EXPECT_EQ(first_line("x\xFF"), "x\xEF\xBF\xBD");
}

}  // namespace jobs_calendar_test
}  // namespace virezov

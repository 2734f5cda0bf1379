/*
 * Tests the calendar module in two layers: table-driven checks of pure parsing and formatting,
 * then fixture tests that run real operations against a fake Google server and inspect what it
 * received. The GoogleTest fixture gives each test its own state folder from Machine, pins TZ, and
 * points both the OAuth and Calendar bases at the same fake, so fake.requests() holds token and
 * calendar calls interleaved in order. Every operation signs in first, so each create, move or
 * cancel adds two requests: a token POST and then the calendar call.
 */
#include "dedivu_duze/chores/gcal.hpp"

#include <gtest/gtest.h>

#include "dedivu_duze/components/test_machine.hpp"
#include "fakes/google.hpp"
#include "support/testsupport.hpp"

namespace dedivu_duze::gcal {
namespace chores_gcal_test {

using testsupport::EnvGuard;

// A state folder and keychain of the test's own, and a fake Google.
struct GoogleTest : ::testing::Test {
  dedivu_duze::testing::Machine machine;
  // The expected RFC 3339 offsets in the request bodies below ("+03:00") assume this zone, so it
  // must be set before any time is formatted.
  EnvGuard tz{"TZ", "Europe/Moscow"};
  fakes::Google fake;
  // With both bases on one fake, a single request log shows that every operation fetches a token
  // before it calls the calendar.
  Google google{.oauth = fake.base_url(),
                .calendar = fake.base_url(),
                .client = dedivu_duze::net::Http{std::nullopt, machine.state / "ambrel.json"}.factory(),
                .state = machine.state};

  // The values contain a space, "&", "=", "+" and "/", so the token request test can check that
  // each is form-URL-encoded.
  void sign_in() {
    secrets::set(machine.state, "GOOGLE_CLIENT_ID", "client 1.apps");
    secrets::set(machine.state, "GOOGLE_CLIENT_SECRET", "s&e=c+r/t");
    secrets::set(machine.state, "GOOGLE_REFRESH_TOKEN", "1//0refresh-token_x");
  }
};

TEST(GcalAnswer, ReadsChangesOrRejectsTheWholeAnswer) {
  struct Case {
    const char* answer;
    std::optional<std::vector<Change>> want;
  };
  using V = std::vector<Change>;
  // About 200,000 nested brackets: the answer must be rejected with nullopt rather than crash on
  // depth.
  const std::string nested = R"({"changes": )" + std::string(200'000, '[') + std::string(200'000, ']') + "}";
  // The first five cases are accepted: prose around the object is ignored, key order is free,
  // unknown keys such as "location" or "note" are dropped, a null description counts as none, and
  // negative times pass. Every later case rejects the whole answer: no object, a span from first
  // "{" to last "}" that is not one object, fractional or beyond-int64 numbers, an unknown or
  // wrongly cased action, duplicate keys (even unknown ones), a missing or mistyped field, or a
  // non-array "changes".
  const Case cases[] = {
      {R"(Вот: {"changes": []} — готово)", V{}},
      {R"({"changes": [{"title": "Обед", "action": "create", "start": 1786500000, "end": 1786503600}]})",
       V{{Create{"Обед", 1786500000, 1786503600, std::nullopt}}}},
      {R"({"changes": [{"action": "create", "title": "A", "start": -5, "end": 0, "description": null, "location": "x"}]})",
       V{{Create{"A", -5, 0, std::nullopt}}}},
      {R"({"changes": [{"action": "create", "title": "A", "start": 1, "end": 2, "description": "d"}], "note": 1})",
       V{{Create{"A", 1, 2, "d"}}}},
      {R"({"changes": [{"action": "move", "id": "e/1", "start": 10, "end": 20}, {"id": "e2", "action": "cancel"}]})",
       V{{Move{"e/1", 10, 20}}, {Cancel{"e2"}}}},
      // no readable object
      {"", std::nullopt},
      {"нет изменений", std::nullopt},
      {"} {", std::nullopt},
      {R"(ok {"changes": []} {x})", std::nullopt},
      {R"({"changes": [{"action": "create", "title": "A", "start": 1786500000.5, "end": 1786503600}]})", std::nullopt},
      {R"({"changes": [{"action": "create", "title": "A", "start": 9223372036854775808, "end": 1}]})", std::nullopt},
      {R"({"changes": [{"action": "delete", "id": "e1"}]})", std::nullopt},
      {R"({"changes": [{"action": "Cancel", "id": "e1"}]})", std::nullopt},
      {R"({"changes": [{"action": "cancel", "id": "e1", "id": "e2"}]})", std::nullopt},
      {R"({"changes": [{"action": "cancel", "id": "e1", "x": 1, "x": 2}]})", std::nullopt},
      {R"({"changes": [], "changes": []})", std::nullopt},
      {R"({"changes": [{"action": "cancel", "id": "e1"}, {"action": "move", "id": "e2", "start": 1}]})", std::nullopt},
      {R"({"changes": [{"id": "e1"}]})", std::nullopt},
      {R"({"changes": [{"action": "cancel", "id": 5}]})", std::nullopt},
      {R"({"changes": {}})", std::nullopt},
      {R"({"change": []})", std::nullopt},
      {nested.c_str(), std::nullopt},
  };
  // Comparing optionals tells an empty change list (the first case) apart from nullopt.
  for (const auto& c : cases) EXPECT_EQ(changes_from_answer(c.answer), c.want) << c.answer;
}

TEST(GcalTime, LocalTextsFollowTheZone) {
  struct Case {
    const char* tz;
    std::int64_t at;
    const char* when;
    const char* rfc;
  };
  // The two New York rows show the offset following daylight saving, -04:00 against -05:00. At
  // 400000000000 when() still works but rfc3339 gives "", because the year needs more than four
  // digits. At 1e17 when() falls back to the decimal seconds.
  const Case cases[] = {
      {"Europe/Moscow", 1786500000, "12.08 05:00", "2026-08-12T05:00:00+03:00"},
      {"America/New_York", 1786500000, "11.08 22:00", "2026-08-11T22:00:00-04:00"},  // daylight saving
      {"America/New_York", 1767225600, "31.12 19:00", "2025-12-31T19:00:00-05:00"},
      {"UTC", 0, "01.01 00:00", "1970-01-01T00:00:00+00:00"},
      {"UTC", 400000000000, "30.06 15:06", ""},               // beyond a four-digit year
      {"UTC", 100000000000000000, "100000000000000000", ""},  // beyond the calendar
  };
  for (const auto& c : cases) {
    // Each case sets its own zone, which lasts only for that iteration.
    EnvGuard tz("TZ", c.tz);
    EXPECT_EQ(when(c.at), c.when) << c.tz << " " << c.at;
    EXPECT_EQ(rfc3339(c.at), c.rfc) << c.tz << " " << c.at;
  }
  // describe() formats only the start of a create or move; the end never appears in the text.
  EnvGuard tz("TZ", "Europe/Moscow");
  EXPECT_EQ((Change{Create{"Обед", 1786500000, 1786503600, {}}}).describe(), "создана «Обед» на 12.08 05:00");
  EXPECT_EQ((Change{Move{"e1", 1786500000, 1786503600}}).describe(), "перенесена e1 на 12.08 05:00");
  EXPECT_EQ((Change{Cancel{"e1"}}).describe(), "отменена e1");
}

TEST(GcalReply, StampsAndEntriesAreReadLeniently) {
  using J = common::json::Json;
  // Both texts name the same instant, 14:30 at +03:00 and 11:30 at Z, so lowercase "t" and "z" are
  // accepted and the ".75" fraction is dropped.
  EXPECT_EQ(stamp(J{{"dateTime", "2025-03-05T14:30:00+03:00"}}), 1741174200);
  EXPECT_EQ(stamp(J{{"dateTime", "2025-03-05t11:30:00.75z"}}), 1741174200);
  // A dateTime that is not RFC 3339 falls back to "date" at UTC midnight: 1741132800, which is
  // 41400 s (11.5 h) before the 14:30+03:00 instant above.
  EXPECT_EQ(stamp(J{{"dateTime", "2025-03-05 14:30"}, {"date", "2025-03-05"}}), 1741132800);
  // An impossible day, a non-string dateTime and a value that is not an object all give 0.
  EXPECT_EQ(stamp(J{{"date", "2024-02-30"}}), 0);
  EXPECT_EQ(stamp(J{{"dateTime", 5}}), 0);
  EXPECT_EQ(stamp(J("2025-03-05")), 0);

  // A start given as "date" one day after the epoch reads as 86400; an empty end object gives 0.
  EXPECT_EQ(entry(J::parse(R"({"id": "x1", "summary": "S", "start": {"date": "1970-01-02"}, "end": {}})")),
            (Entry{"x1", "S", 86400, 0}));
  // A non-string id becomes "", a null summary becomes "(без названия)", and even a non-object
  // yields that default Entry.
  EXPECT_EQ(entry(J::parse(R"({"id": 1, "summary": null})")), (Entry{"", "(без названия)", 0, 0}));
  EXPECT_EQ(entry(J::array()), (Entry{"", "(без названия)", 0, 0}));

  // Any 2xx status passes; 201 is used here.
  EXPECT_EQ(json_or_error(net::Response{201, {}, R"({"a": 1})"}), J({{"a", 1}}));
  auto fails = [](const net::Response& r) {
    try {
      json_or_error(r);
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // The invalid byte 0xFF comes back as U+FFFD (EF BF BD), so the message stays valid UTF-8. An
  // empty body still gets the status prefix. A 2xx with unparsable JSON is a "сеть: " error, not a
  // status error.
  EXPECT_EQ(fails({404, {}, "Not Found\xff"}), "Google ответил 404: Not Found\xEF\xBF\xBD");
  EXPECT_EQ(fails({500, {}, ""}), "Google ответил 500: ");
  EXPECT_EQ(fails({200, {}, "{"}).rfind("сеть: ", 0), 0u);
}

// Two creates in the loop plus one after it make six requests: token POSTs at 0, 2 and 4, event
// POSTs at 1, 3 and 5.
TEST_F(GoogleTest, CreateSignsInThenPostsTheEventInKeyOrder) {
  sign_in();
  for (const char* zone : {"Europe/Moscow", "America/New_York"}) {
    EnvGuard tz_here("TZ", zone);
    Entry e = create(google, "Обед \"у\" Ани", 1786500000, 1786503600, std::nullopt);
    EXPECT_EQ(e.id, "ev1");
  }
  create(google, "Созвон", 1786500000, 1786503600, "повестка");

  auto r = fake.requests();
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0].method, "POST");
  EXPECT_EQ(r[0].target, "/token");
  EXPECT_EQ(r[0].content_type, "application/x-www-form-urlencoded");
  // The fields go in the order client_id, client_secret, refresh_token, grant_type, with space →
  // %20, & → %26, = → %3D, + → %2B and / → %2F.
  EXPECT_EQ(r[0].body,
            "client_id=client%201.apps&client_secret=s%26e%3Dc%2Br%2Ft&refresh_token=1%2F%2F0refresh-token_x"
            "&grant_type=refresh_token");
  EXPECT_EQ(r[1].method, "POST");
  EXPECT_EQ(r[1].target, "/calendar/v3/calendars/primary/events");
  EXPECT_EQ(r[1].authorization, "Bearer ya29.fake");
  EXPECT_EQ(r[1].content_type, "application/json");
  // Keys are sorted, "description" and "location" are always present (null when absent), quotes in
  // the title are escaped, and both times carry the local zone's offset.
  EXPECT_EQ(r[1].body, R"({"description":null,"end":{"dateTime":"2026-08-12T06:00:00+03:00"},"location":null,)"
                       R"("start":{"dateTime":"2026-08-12T05:00:00+03:00"},"summary":"Обед \"у\" Ани"})");
  // The second create ran under New York, so the same instants get -04:00 and the local clock
  // reads seven hours earlier.
  EXPECT_EQ(r[3].body, R"({"description":null,"end":{"dateTime":"2026-08-11T23:00:00-04:00"},"location":null,)"
                       R"("start":{"dateTime":"2026-08-11T22:00:00-04:00"},"summary":"Обед \"у\" Ани"})");
  EXPECT_EQ(r[5].body, R"({"description":"повестка","end":{"dateTime":"2026-08-12T06:00:00+03:00"},"location":null,)"
                       R"("start":{"dateTime":"2026-08-12T05:00:00+03:00"},"summary":"Созвон"})");
}

// The id holds "/", "?", "#", a space and "..". It must be percent-encoded, dots included, into a
// single path segment so the server cannot read it as extra path parts, a query or a fragment.
TEST_F(GoogleTest, MoveAndCancelKeepTheIdInOneSegment) {
  sign_in();
  const std::string id = "a/b?c#d ../e";
  Entry moved = move_to(google, id, 1786500000, 1786503600);
  EXPECT_EQ(moved.id, "a/b?c#d ../e") << "the fake decodes the path it was sent";
  cancel(google, id);
  cancel(google, "..");

  auto r = fake.requests();
  ASSERT_EQ(r.size(), 6u);
  const std::string path = "/calendar/v3/calendars/primary/events/a%2Fb%3Fc%23d%20%2E%2E%2Fe";
  EXPECT_EQ(r[1].method, "PATCH");
  EXPECT_EQ(r[1].target, path);
  EXPECT_EQ(r[1].body,
            R"({"end":{"dateTime":"2026-08-12T06:00:00+03:00"},"start":{"dateTime":"2026-08-12T05:00:00+03:00"}})");
  EXPECT_EQ(r[3].method, "PATCH");
  EXPECT_EQ(r[3].target, path);
  // Cancelling is a PATCH that sets status "cancelled", not a DELETE.
  EXPECT_EQ(r[3].body, R"({"status":"cancelled"})");
  EXPECT_EQ(r[5].target, "/calendar/v3/calendars/primary/events/%2E%2E");
}

TEST_F(GoogleTest, SignInFailuresNameNoSecret) {
  auto failure = [&](const Change& c) {
    try {
      apply(google, c);
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  const Change cancel_e1{Cancel{"e1"}};

  // With nothing stored, and again with a whitespace-only refresh token, the fixed sign-in message
  // comes back and no request at all reaches the fake.
  EXPECT_EQ(failure(cancel_e1), "вход в Google не выполнен");
  secrets::set(machine.state, "GOOGLE_CLIENT_ID", "id");
  secrets::set(machine.state, "GOOGLE_CLIENT_SECRET", "the-client-secret");
  secrets::set(machine.state, "GOOGLE_REFRESH_TOKEN", " \t");
  EXPECT_EQ(failure(cancel_e1), "вход в Google не выполнен") << "a blank secret is none";
  EXPECT_TRUE(fake.requests().empty());

  secrets::set(machine.state, "GOOGLE_REFRESH_TOKEN", "the-refresh-token");
  // fake.answer overrides the reply for one method and path. A refused token request shows
  // Google's status and body; a 2xx without access_token gives the "вход не завершён" text; a
  // too-deeply nested token reply becomes a "сеть: " parse error.
  fake.answer("POST", "/token", 400, R"({"error": "invalid_grant"})");
  EXPECT_EQ(failure(cancel_e1), R"(Google ответил 400: {"error": "invalid_grant"})");
  fake.answer("POST", "/token", 200, R"({"token_type": "Bearer"})");
  EXPECT_EQ(failure(Change{Create{"A", 1, 2, {}}}), "вход не завершён: Google не вернул рабочий токен");
  fake.answer("POST", "/token", 200,
              R"({"access_token":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}");
  EXPECT_EQ(failure(cancel_e1), "сеть: recursion limit exceeded at line 1 column 143");
  fake.answer("POST", "/token", 200, R"({"access_token": "t"})");
  fake.answer("PATCH", "/calendar/v3/calendars/primary/events/e1", 404, "nope");
  EXPECT_EQ(failure(cancel_e1), "Google ответил 404: nope");
  // Only the access token travels in Authorization; no header ever carries the refresh token.
  for (const auto& r : fake.requests()) EXPECT_EQ(r.authorization.find("refresh"), std::string::npos);

  // Port 1 on loopback is expected to refuse the connection. down starts as the previous failure's
  // text and is replaced by the access_token error; if that call threw nothing, the prefix check
  // below would fail.
  Google nowhere = google;
  nowhere.oauth = "http://127.0.0.1:1";
  std::string down = failure(cancel_e1);
  try {
    access_token(nowhere);
  } catch (const Error& e) {
    down = e.what();
  }
  EXPECT_EQ(down.rfind("сеть: ", 0), 0u) << down;
  // Neither stored secret value may appear in the network error text.
  for (const char* secret : {"the-client-secret", "the-refresh-token"}) EXPECT_EQ(down.find(secret), std::string::npos);
}

}  // namespace chores_gcal_test
}  // namespace dedivu_duze::gcal

// The owner-side sender against the fake Bot API: what goes on the wire, in
// which order, and the error texts a caller gets.
#include "dedivu_duze/telegram/sender.hpp"

#include <functional>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "common/unicode.hpp"
#include "fakes/bot_api.hpp"
#include "support/testsupport.hpp"
#include "support/thrown.hpp"

namespace telegram_sender_test {

namespace tg = dedivu_duze::telegram;
namespace net = dedivu_duze::net;
using fakes::BotApi;
using testsupport::thrown;
using nlohmann::json;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::Not;
using namespace std::chrono_literals;

// The error-text tests check that neither this token nor any piece of it appears in any error.
const std::string kSenderToken = "123456789:AAH-secret_Token";

// Each test gets a fresh temp state folder, whose ambrel.json configures the HTTP client, and a
// fresh fake Bot API. Its Api records every client time-out and waits on a manual clock, so
// throttle pauses add up in `clock.slept()` without real waiting.
class Sender : public testing::Test {
 protected:
  // Returns the texts of the sendMessage calls, in the order the fake received them.
  std::vector<std::string> texts_sent() const {
    std::vector<std::string> out;
    for (const auto& c : fake.calls("sendMessage")) out.push_back(c.json.at("text").get<std::string>());
    return out;
  }

  testsupport::TempDir state;
  // The client is configured from the state folder, so a test can break client construction by
  // rewriting that file.
  const net::Http http{std::nullopt, state / "ambrel.json"};
  BotApi fake;
  std::vector<std::chrono::nanoseconds> timeouts;  // of every client the calls built
  common::ManualClock clock;                       // where a throttled call waits
  // The timeout is recorded before the client is built, so `timeouts` gets exactly one entry per
  // Connection the sender creates.
  tg::Api api{fake.endpoint(),
              [this](std::chrono::nanoseconds t) {
                timeouts.push_back(t);
                return http.blocking(t);
              },
              &clock};
};

TEST_F(Sender, TellSendsWholeLinesInMessagesOfAtMost3501Characters) {
  const std::string x3500(3500, 'x');
  const std::string word(3200, 'w');
  std::string ya3499;
  // Each "я" is two bytes in UTF-8, so this string is 6,998 bytes but 3,499 characters. A byte
  // count would split it in the wrong place.
  for (int i = 0; i < 3499; ++i) ya3499 += "я";
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> sent;
  };
  // In "3499 + 1 overflows", the first line counts 3,500 with its "\n", and adding "b" would
  // exceed 3,500. In "3498 + 1", the counts are 3,499 + 1 = 3,500, so it fits, and the message is
  // 3,501 characters with its trailing "\n". In "a space too early", the cut window spans
  // characters 3,000 to 3,500. The only space is at offset 1, so the line is cut hard at 3,500.
  const Case cases[] = {
      {"empty", "", {}},
      {"white space only", " \t\n  \r\n\n", {}},
      {"3499 + 1 overflows", std::string(3499, 'a') + "\nb", {std::string(3499, 'a') + "\n", "b\n"}},
      {"3498 + 1 fits in 3501", std::string(3498, 'a') + "\nb", {std::string(3498, 'a') + "\nb\n"}},
      {"characters, not bytes", ya3499 + "\nb", {ya3499 + "\n", "b\n"}},
      {"CR LF becomes LF, a lone CR stays", "a\r\nb\rc\r\n", {"a\nb\rc\n"}},
      {"empty lines inside are kept", "a\n\n\nb", {"a\n\n\nb\n"}},
      {"a 5000-character line is cut at 3500", std::string(5000, 'x'), {x3500 + "\n", std::string(1500, 'x') + "\n"}},
      {"a long line is cut at its last space near the end",
       word + " " + std::string(2000, 'v'),
       {word + "\n", std::string(2000, 'v') + "\n"}},
      {"a space too early is no place to cut",
       "a " + std::string(4000, 'z'),
       {"a " + std::string(3498, 'z') + "\n", std::string(502, 'z') + "\n"}},
      {"pieces of a cut line join the next lines",
       std::string(3600, 'x') + "\nshort",
       {x3500 + "\n", std::string(100, 'x') + "\nshort\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clear();
    tg::tell(api, kSenderToken, "111", c.text);
    EXPECT_EQ(texts_sent(), c.sent);
    for (const auto& call : fake.calls()) {
      EXPECT_EQ(call.token, kSenderToken);
      EXPECT_EQ(call.method, "sendMessage");
      // The chat id must arrive as a JSON string even though it is digits.
      EXPECT_EQ(call.json.at("chat_id"), json("111"));  // text, never a number
      // Only `chat_id` and `text` are sent; no other field is added.
      EXPECT_EQ(call.json.size(), 2u);
      EXPECT_LE(common::unicode::length(call.json.at("text").get<std::string>()), 3501u);
    }
  }
}

// Each 3,500-character line counts 3,501 with its "\n", so the three lines become three messages.
// The refusal of the second message throws before the third is sent.
TEST_F(Sender, TellStopsAtTheFirstRefusedMessage) {
  const std::string line(3500, 'x');
  fake.answer("sendMessage", {});
  fake.answer("sendMessage", BotApi::refusal(400, "Bad Request: message is too long"));
  EXPECT_EQ(thrown([&] { tg::tell(api, kSenderToken, "111", line + "\n" + line + "\n" + line); }),
            "телеграм ответил 400: Bad Request: message is too long");
  EXPECT_EQ(fake.calls().size(), 2u);  // the first stays sent, the third never goes
}

// `ask` does not chunk, so all 5,000 characters go in one call. The keyboard travels as a nested
// JSON object, not a string.
TEST_F(Sender, AskSendsTheWholeTextWithTheKeyboardAsAnObject) {
  const std::string text(5000, 'q');
  tg::ask(api, kSenderToken, "222", text,
          {{{"Да", "reel:7:yes"}, {"Нет", "reel:7:no"}}, {{"Переснять", "reel:7:again"}}});
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "sendMessage");
  EXPECT_EQ(
      calls[0].json,
      json({{"chat_id", "222"},
            {"text", text},
            {"reply_markup",
             {{"inline_keyboard",
               {{{{"text", "Да"}, {"callback_data", "reel:7:yes"}}, {{"text", "Нет"}, {"callback_data", "reel:7:no"}}},
                {{{"text", "Переснять"}, {"callback_data", "reel:7:again"}}}}}}}}));
}

// An empty caption is still sent as a part, and the parts keep the order chat_id, caption, photo.
TEST_F(Sender, PhotoGoesAsPortraitJpgWithItsCaptionAlsoWhenEmpty) {
  tg::send_photo(api, kSenderToken, "111", "", "JPEG bytes");
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "sendPhoto");
  EXPECT_THAT(calls[0].part_names(), ElementsAre("chat_id", "caption", "photo"));
  EXPECT_EQ(calls[0].part("chat_id").bytes, "111");
  EXPECT_TRUE(calls[0].part("caption").bytes.empty());
  const auto& photo = calls[0].part("photo");
  EXPECT_EQ(photo.filename, "portrait.jpg");
  EXPECT_EQ(photo.content_type, "image/jpeg");
  EXPECT_EQ(photo.bytes, "JPEG bytes");
}

TEST_F(Sender, AlbumsHoldTwoToTenPicturesAndOnlyTheFirstCarriesTheCaption) {
  struct Case {
    std::size_t pictures;
    std::vector<std::size_t> albums;
  };
  // `album_sizes` turns 11 into 10+1 and then 9+2. It turns 21 into 10+10+1 and then 10+9+2.
  const Case cases[] = {{0, {}}, {2, {2}}, {10, {10}}, {11, {9, 2}}, {21, {10, 9, 2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pictures);
    fake.clear();
    std::vector<std::string> pictures;
    for (std::size_t i = 0; i < c.pictures; ++i) pictures.push_back("picture " + std::to_string(i));
    tg::send_album(api, kSenderToken, "111", "Варианты", pictures);

    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), c.albums.size());
    std::size_t next = 0;
    for (std::size_t g = 0; g < calls.size(); ++g) {
      const auto& call = calls[g];
      EXPECT_EQ(call.method, "sendMediaGroup");
      std::vector<std::string> names{"chat_id"};
      json media = json::array();
      for (std::size_t i = 0; i < c.albums[g]; ++i) {
        // Part names restart at p0 in every album. Only the first picture of the first album
        // carries the caption.
        std::string part = fmt::format("p{}", i);
        names.push_back(part);
        json entry{{"type", "photo"}, {"media", "attach://" + part}};
        if (g == 0 && i == 0) entry["caption"] = "Варианты";
        media.push_back(entry);
        EXPECT_EQ(call.part(part).filename, part + ".jpg");
        EXPECT_EQ(call.part(part).content_type, "image/jpeg");
        // `next` runs across all albums, which checks that the pictures keep their global order.
        EXPECT_EQ(call.part(part).bytes, pictures[next++]);  // in the given order
      }
      names.push_back("media");
      EXPECT_THAT(call.part_names(), ElementsAreArray(names));
      EXPECT_EQ(json::parse(call.part("media").bytes), media);
    }
    EXPECT_EQ(next, c.pictures);
  }

  // One picture is a photo, not an album.
  fake.clear();
  // A single picture goes through `send_photo`, so it gets portrait.jpg and the caption sits on
  // the photo itself.
  tg::send_album(api, kSenderToken, "111", "Один", {"only"});
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "sendPhoto");
  EXPECT_EQ(calls[0].part("photo").filename, "portrait.jpg");
  EXPECT_EQ(calls[0].part("caption").bytes, "Один");
}

TEST_F(Sender, AFailedAlbumEndsTheCall) {
  fake.answer("sendMediaGroup", {});
  // This 429 is not retried, so there are two calls in total and the third album of the 21
  // pictures is never sent.
  fake.answer("sendMediaGroup", BotApi::refusal(429, "Too Many Requests: retry after 5"));
  std::vector<std::string> pictures(21, "p");
  EXPECT_EQ(thrown([&] { tg::send_album(api, kSenderToken, "111", "", pictures); }),
            "телеграм ответил 429: Too Many Requests: retry after 5");
  EXPECT_EQ(fake.calls().size(), 2u);
}

TEST_F(Sender, VideoUpTo50MiBGoesWithButtonsOnlyWhenThereAreRows) {
  // A video of exactly `kVideoLimit` bytes is accepted. The reply_markup part is added last, and
  // only when rows were given.
  tg::send_video_asking(api, kSenderToken, "111", "Клип 3", std::string(tg::kVideoLimit, 'v'),
                        {{{"Годится", "reel:1:ok"}}});
  tg::send_video(api, kSenderToken, "111", "Готово", "small video");
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "sendVideo");
  EXPECT_THAT(calls[0].part_names(), ElementsAre("chat_id", "caption", "video", "reply_markup"));
  EXPECT_EQ(calls[0].part("video").size, tg::kVideoLimit);
  EXPECT_EQ(calls[0].part("video").filename, "reel.mp4");
  EXPECT_EQ(calls[0].part("video").content_type, "video/mp4");
  EXPECT_EQ(json::parse(calls[0].part("reply_markup").bytes),
            json({{"inline_keyboard", {{{{"text", "Годится"}, {"callback_data", "reel:1:ok"}}}}}}));
  EXPECT_THAT(calls[1].part_names(), ElementsAre("chat_id", "caption", "video"));
  EXPECT_EQ(calls[1].part("caption").bytes, "Готово");
  EXPECT_EQ(calls[1].part("video").bytes, "small video");

  // One byte more is refused here, before any request.
  fake.clear();
  // The size in the text uses integer division: 52,428,801 / 1,048,576 = 50.
  EXPECT_EQ(thrown([&] { tg::send_video(api, kSenderToken, "111", "", std::string(tg::kVideoLimit + 1, 'v')); }),
            "ролик 50 МБ — телеграм берёт до 50");
  EXPECT_TRUE(fake.calls().empty());
}

// A refused sendVideo is followed by sendDocument with the same parts, with the file field
// renamed.
TEST_F(Sender, ARefusedVideoGoesAgainAsADocument) {
  fake.answer("sendVideo", BotApi::refusal(400, "Bad Request: wrong file"));
  tg::send_video_asking(api, kSenderToken, "111", "Клип", "mp4", {{{"Да", "d"}}});
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].method, "sendDocument");
  EXPECT_THAT(calls[1].part_names(), ElementsAre("chat_id", "caption", "document", "reply_markup"));
  EXPECT_EQ(calls[1].part("document").filename, "reel.mp4");
  EXPECT_EQ(calls[1].part("document").bytes, "mp4");

  fake.clear();
  fake.answer("sendVideo", BotApi::refusal(400, "Bad Request: wrong file"));
  // A 502 with an empty body gives just the status. The two refusal texts are joined by the fixed
  // separator.
  fake.answer("sendDocument", {502, "", "text/plain"});
  EXPECT_EQ(thrown([&] { tg::send_video(api, kSenderToken, "111", "", "mp4"); }),
            "телеграм ответил 400: Bad Request: wrong file; файлом тоже не ушёл: телеграм ответил 502");
}

// A reply counts only when it is JSON whose "ok" is true: a 2xx without it (a
// refusal in Telegram's words, a gateway's page) fails every kind of call with
// the owner's refusal text, and is not made again.
TEST_F(Sender, OnlyARepliedOkIsAccepted) {
  // The page runs over 300 characters, so the expected refusal keeps only its first 300.
  const std::string page = "<html><head><title>Gateway</title></head><body>" + std::string(400, '.') + "</body>";
  struct Reply {
    std::string name;
    BotApi::Answer answer;
    std::string text;
  };
  // Every case fails, because "ok" must be the JSON value true inside an object. A string "true",
  // an array or an empty body all count as refusals.
  const Reply replies[] = {
      {"ok false", {200, R"({"ok":false})"}, R"(телеграм ответил 200: {"ok":false})"},
      {"ok false with a description",
       {200, R"({"ok":false,"description":"Bad Request: chat not found"})"},
       "телеграм ответил 200: Bad Request: chat not found"},
      {"a gateway's page", {200, page, "text/html"}, "телеграм ответил 200: " + page.substr(0, 300)},
      {"ok as text", {200, R"({"ok":"true"})"}, R"(телеграм ответил 200: {"ok":"true"})"},
      {"not an object", {200, R"([{"ok":true}])"}, R"(телеграм ответил 200: [{"ok":true}])"},
      {"no body", {204, "", "text/plain"}, "телеграм ответил 204"},
  };
  struct Call {
    std::string method;
    std::function<void()> send;
  };
  const Call calls[] = {
      {"sendMessage", [&] { tg::tell(api, kSenderToken, "1", "Кадр готов"); }},
      {"sendMessage",
       [&] {
         tg::ask(api, kSenderToken, "1", "Берём?", {{{"Да", "reel:1:y"}}});
       }},
      {"sendPhoto", [&] { tg::send_photo(api, kSenderToken, "1", "", "j"); }},
      {"sendMediaGroup",
       [&] {
         tg::send_album(api, kSenderToken, "1", "", {"a", "b"});
       }},
  };
  for (const auto& r : replies) {
    SCOPED_TRACE(r.name);
    for (const auto& c : calls) {
      SCOPED_TRACE(c.method);
      fake.clear();
      // `always` makes the method give this reply every time; resetting to `{}` afterwards keeps
      // later calls from getting it. Exactly one call proves that none of these replies is
      // retried.
      fake.always(c.method, r.answer);
      EXPECT_EQ(thrown(c.send), r.text);
      EXPECT_EQ(fake.calls().size(), 1u);
      fake.always(c.method, {});
    }
    fake.clear();
    // Both video tries get the same reply, so the error carries the refusal text twice and there
    // are two calls.
    fake.always("sendVideo", r.answer);
    fake.always("sendDocument", r.answer);
    EXPECT_EQ(thrown([&] { tg::send_video(api, kSenderToken, "1", "", "mp4"); }),
              r.text + "; файлом тоже не ушёл: " + r.text);
    EXPECT_EQ(fake.calls().size(), 2u);
    fake.always("sendVideo", {});
    fake.always("sendDocument", {});
  }
  // None of these replies asks for a pause, so the clock never advanced.
  EXPECT_EQ(clock.slept(), 0s);
}

// A throttled request is made again once the pause Telegram asked for is
// over, on the Api's clock: at most a minute each, at most four tries.
// Nothing else is made again: a 429 without a pause, a 5xx (also one that
// names a pause) and a transport failure may each have reached the chat.
TEST_F(Sender, OnlyAThrottledRequestIsMadeAgainAfterThePauseItAsks) {
  // After two throttled answers the third try is taken. That makes three identical sends and
  // pauses of 2s + 2s = 4s.
  fake.answer("sendMessage", BotApi::throttled(2));
  fake.answer("sendMessage", BotApi::throttled(2));
  tg::tell(api, kSenderToken, "1", "Кадр готов");
  EXPECT_EQ(texts_sent(), (std::vector<std::string>{"Кадр готов\n", "Кадр готов\n", "Кадр готов\n"}));
  EXPECT_EQ(clock.slept(), 4s);

  // A video taken on its third try does not go again as a document.
  fake.clear();
  // The manual clock is not reset, so its total grows from 4s to 8s. Once the third sendVideo is
  // taken, no document try follows.
  fake.answer("sendVideo", BotApi::throttled(2));
  fake.answer("sendVideo", BotApi::throttled(2));
  tg::send_video_asking(api, kSenderToken, "1", "Клип", "mp4", {{{"Да", "d"}}});
  std::vector<std::string> methods;
  for (const auto& c : fake.calls()) methods.push_back(c.method);
  EXPECT_THAT(methods, ElementsAre("sendVideo", "sendVideo", "sendVideo"));
  EXPECT_EQ(clock.slept(), 8s);

  fake.clear();
  // The 86,400-second pause is capped at 60s. Four tries make three pauses, so the clock reaches
  // 8s + 180s, and then the 429 is thrown.
  fake.always("sendPhoto", BotApi::throttled(86400));
  EXPECT_EQ(thrown([&] { tg::send_photo(api, kSenderToken, "1", "", "j"); }),
            "телеграм ответил 429: Too Many Requests: retry after 86400");
  EXPECT_EQ(fake.calls("sendPhoto").size(), 4u);
  EXPECT_EQ(clock.slept(), 8s + 3 * 60s);
  fake.always("sendPhoto", {});

  // This reply gives a 503 a pause, which is still not retried, because only 429 counts as
  // throttling.
  json named_pause = json::parse(BotApi::throttled(5).body);
  named_pause["error_code"] = 503;
  const BotApi::Answer final_ones[] = {
      BotApi::refusal(429, "Too Many Requests"),
      BotApi::refusal(500, "Internal Server Error"),
      {502, "", "text/plain"},
      {503, named_pause.dump()},
  };
  // Each of these four replies ends the call after one request, and none of them sleeps.
  for (const auto& answer : final_ones) {
    SCOPED_TRACE(answer.body);
    fake.clear();
    fake.answer("sendMessage", answer);
    EXPECT_TRUE(thrown([&] { tg::tell(api, kSenderToken, "1", "hi"); }));
    EXPECT_EQ(fake.calls().size(), 1u);
  }
  // A reply that never came (the client's time-out).
  fake.clear();
  fake.hold("sendMessage");
  // The client gives up after 200ms while the fake holds the answer. The transport failure is not
  // retried and adds nothing to the clock.
  tg::Api slow{fake.endpoint(), [this](std::chrono::nanoseconds) { return http.blocking(200ms); }, &clock};
  EXPECT_THAT(thrown([&] { tg::tell(slow, kSenderToken, "1", "hi"); }).value_or(""),
              HasSubstr("запрос sendMessage не прошёл: "));
  // The release lets the held request finish, and the single call recorded shows there was no
  // second try.
  fake.release();
  EXPECT_EQ(fake.calls().size(), 1u);
  EXPECT_EQ(clock.slept(), 8s + 3 * 60s);
}

// A text as it was written: whole when it fits one message; else whole lines
// in messages of at most 3,500 characters, the break at each cut left out.
TEST(AsWritten, NothingIsAddedToWhatWasWritten) {
  // Each line below is 1,000 'l' characters, and `word` is 3,200 'w' characters, so its space
  // falls inside the cut window.
  const std::string line(1000, 'l');
  const std::string word(3200, 'w');
  std::string ya3500;
  // Exactly 3,500 two-byte characters, which sit at the limit of one whole message.
  for (int i = 0; i < 3500; ++i) ya3500 += "я";
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> messages;
  };
  // In "whole lines", the counts are 1,001 + 1,001 + 1,001 = 3,003, and the fourth line would
  // reach 4,003, so the first message closes with its last "\n" dropped. With "\r\n" each line
  // counts 1,002, and the whole "\r\n" is dropped at the cut. The text's final break stays on the
  // last message.
  const Case cases[] = {
      {"empty", "", {}},
      {"white space only", " \t\n  \r\n\n", {}},
      {"one line", "ПРАВЛЕНО: текст", {"ПРАВЛЕНО: текст"}},
      {"its own breaks and end kept", "a\r\nb\n\n c \n", {"a\r\nb\n\n c \n"}},
      {"3,500 characters, not bytes", ya3500, {ya3500}},
      {"3,501 characters in one line", std::string(3501, 'x'), {std::string(3500, 'x'), "x"}},
      {"whole lines, the break at the cut left out",
       line + "\n" + line + "\n" + line + "\n" + line,
       {line + "\n" + line + "\n" + line, line}},
      {"a CR LF at the cut goes with it, the end stays",
       line + "\r\n" + line + "\r\n" + line + "\r\n" + line + "\r\n",
       {line + "\r\n" + line + "\r\n" + line, line + "\r\n"}},
      {"a long line cut at its last space", word + " " + std::string(2000, 'v'), {word, std::string(2000, 'v')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tg::as_written(c.text), c.messages);
  }
}

TEST(Refusal, TextOfARefusedRequest) {
  // The cases cover these rules: a description is trimmed; a body or description of only white
  // space gives the status alone; a non-string description falls back to the raw body; and a
  // non-JSON body is cut to 300 characters.
  std::string page = "<html><head><title>502 Bad Gateway</title></head><body>" + std::string(400, '.') + "</body>";
  std::string cyrillic;
  // These are 310 two-byte characters, so 300 characters are 600 bytes.
  for (int i = 0; i < 310; ++i) cyrillic += "ж";
  struct Case {
    long status;
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {400, R"({"ok":false,"error_code":400,"description":"  Bad Request: chat not found \n"})",
       "телеграм ответил 400: Bad Request: chat not found"},
      {502, "", "телеграм ответил 502"},
      {502, "  \n", "телеграм ответил 502"},
      {403, R"({"ok":false,"description":"   "})", "телеграм ответил 403"},
      {500, page, "телеграм ответил 500: " + page.substr(0, 300)},
      {500, R"({"description":7})", R"(телеграм ответил 500: {"description":7})"},
      {500, cyrillic, "телеграм ответил 500: " + cyrillic.substr(0, 600)},  // characters, not bytes
      {500, "\xff oops", "телеграм ответил 500: \xEF\xBF\xBD oops"},
  };
  for (const auto& c : cases) EXPECT_EQ(tg::отказ(c.status, c.body), c.text) << c.body;
}

// Each call builds one client: `tell` with two messages, the 11-picture album with two groups, and
// the video with its document retry all use one. That gives five time-outs in call order.
TEST_F(Sender, EachCallBuildsOneClientWithItsTimeOut) {
  tg::tell(api, kSenderToken, "1", std::string(3500, 'a') + "\nb");
  tg::ask(api, kSenderToken, "1", "?", {});
  tg::send_photo(api, kSenderToken, "1", "", "j");
  tg::send_album(api, kSenderToken, "1", "", std::vector<std::string>(11, "j"));
  fake.answer("sendVideo", BotApi::refusal(400, "no"));
  tg::send_video(api, kSenderToken, "1", "", "v");
  EXPECT_THAT(timeouts, ElementsAre(30s, 30s, 60s, 120s, 300s));
}

TEST_F(Sender, NoErrorTextCarriesTheToken) {
  // A refused connection: a port nobody listens on any more.
  tg::Api dead{"", http.factory()};
  {
    // The fake is destroyed at the end of this scope, so its port no longer answers and the
    // connection is refused.
    BotApi gone;
    dead.endpoint = gone.endpoint();
  }
  // A time-out: the fake holds its answer longer than the client waits.
  tg::Api slow{fake.endpoint(), [this](std::chrono::nanoseconds) { return http.blocking(200ms); }};
  // This fake holds its answer longer than the 200ms client waits.
  fake.hold("sendPhoto");
  // A refusal whose description quotes the token.
  fake.answer("sendMessage", BotApi::refusal(401, "Unauthorized: bot" + kSenderToken + " is revoked"));

  const std::string texts[] = {
      thrown([&] { tg::tell(dead, kSenderToken, "1", "hi"); }).value_or(""),
      thrown([&] { tg::send_photo(slow, kSenderToken, "1", "", "j"); }).value_or(""),
      thrown([&] { tg::tell(api, kSenderToken, "1", "hi"); }).value_or(""),
  };
  // The held answer is released only after all three error texts have been taken.
  fake.release();
  EXPECT_THAT(texts[0], HasSubstr("запрос sendMessage не прошёл: "));
  EXPECT_THAT(texts[1], HasSubstr("запрос sendPhoto не прошёл: "));
  // The token inside Telegram's description is masked to "***" in the text.
  EXPECT_EQ(texts[2], "телеграм ответил 401: Unauthorized: bot*** is revoked");
  for (const auto& t : texts) {
    EXPECT_THAT(t, Not(HasSubstr(kSenderToken)));
    EXPECT_THAT(t, Not(HasSubstr("AAH")));
    // The URL path prefix "/bot" must not leak from the transport errors either.
    EXPECT_THAT(t, Not(HasSubstr("/bot")));
  }
}

TEST_F(Sender, AClientThatCannotBeBuiltSendsNothing) {
  // This config gives a `cloud_proxy` the client cannot be built with, so `tell` fails before any
  // request.
  testsupport::write_file(state.path() / "ambrel.json",
                          R"({"mode":"standalone","workspace":"/w","data_dir":"/d","cloud_proxy":"ftp://proxy"})");
  std::string text = thrown([&] { tg::tell(api, kSenderToken, "1", "hi"); }).value_or("");
  // The error names the bad setting, and the fake received nothing.
  EXPECT_THAT(text, HasSubstr("cloud_proxy"));
  EXPECT_TRUE(fake.calls().empty());
}

}  // namespace telegram_sender_test

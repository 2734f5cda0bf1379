// Guest updates and jobs end to end: the fake Bot API, the fake fal queue, the
// fake language model, Debian's ffmpeg and a fake whisper-cli, with the
// guests' updates routed to their lanes as the poll loop routes them.
#include <chrono>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "dedivu_duze/settings/secrets.hpp"
#include "dedivu_duze/settings/test_keychain.hpp"
#include "dedivu_duze/spending/models.hpp"
#include "dedivu_duze/telegram/guestbot.hpp"
#include "dedivu_duze/workshop/sample.hpp"
#include "fakes/bot_api.hpp"
#include "fakes/fal_queue.hpp"
#include "fakes/llm.hpp"
#include "fakes/whisper.hpp"
#include "support/testsupport.hpp"

namespace telegram_handle_test {

namespace gb = dedivu_duze::guestbot;
namespace fal = dedivu_duze::fal;
using dedivu_duze::people::People;
using dedivu_duze::people::Person;
using dedivu_duze::people::Skill;
using fakes::BotApi;
using nlohmann::json;
using testing::HasSubstr;
using testing::Not;
using namespace std::chrono_literals;
using namespace testsupport;

const std::string kHandleToken = "123456789:AAHsecret_Token-abcdefghijkl";

json from(long long user) { return {{"id", user}}; }
json chat(long long user) { return {{"id", user}}; }

json button(long long user, const std::string& data) {
  return {{"update_id", 1},
          {"callback_query",
           {{"id", "cb-" + data}, {"from", from(user)}, {"message", {{"chat", chat(user)}}}, {"data", data}}}};
}
json message(long long user, json fields) {
  fields["from"] = from(user);
  fields["chat"] = chat(user);
  return {{"update_id", 1}, {"message", fields}};
}
json photo(long long user, const std::string& file_id, const std::string& caption) {
  return message(user,
                 {{"photo", json::array({{{"file_id", "small"}}, {{"file_id", file_id}}})}, {"caption", caption}});
}
json text(long long user, const std::string& t) { return message(user, {{"text", t}}); }

class GuestJobs : public dedivu_duze::testing::KeychainTest {
 protected:
  void SetUp() override {
    dedivu_duze::secrets::set(state, "FAL_KEY", "fal-key");
    fs::create_directories(dir / "tmp");

    gb::Setup s;
    s.api.endpoint = telegram.endpoint();
    s.api.client = http.factory();
    s.clock = &clock;
    s.last_dir = gb::last_dir(state);
    s.handle = &gb::Bot::handle;
    auto m = std::make_shared<dedivu_duze::guestprompt::Мастерская>();
    m->queue = fal::Queue{state, fal_fake.endpoint(), 1ms, http.factory()};
    m->text = {state, llm.endpoint(), llm.endpoint(), http.factory()};
    m->runtime = state / "runtime";
    m->temp = dir / "tmp";
    s.workshop = m;
    s.out = [](std::string_view) {};
    bot = gb::Bot::make(kHandleToken, s);
  }
  void TearDown() override {
    telegram.release();
    bot->close_lanes();
  }

  void send(const json& update) { bot->отправить_на_дорожку(people, update); }

  // The texts sent to one chat, in order.
  std::vector<std::string> texts(long long user) const {
    std::vector<std::string> out;
    for (const auto& c : telegram.calls("sendMessage"))
      if (c.json.value("chat_id", "") == std::to_string(user)) out.push_back(c.json.value("text", ""));
    return out;
  }
  // Waits until the chat has been sent `count` texts.
  bool wait_texts(long long user, std::size_t count) const {
    auto end = std::chrono::steady_clock::now() + 60s;
    while (texts(user).size() < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      telegram.wait_for("sendMessage", telegram.calls("sendMessage").size() + 1, 50ms);
    }
    return true;
  }
  fs::path records(long long user) const {
    return gb::last_dir_for(gb::last_dir(state), std::to_string(user)) / "задачи";
  }
  // The only job record of the guest.
  json record(long long user) const {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(records(user), ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".json") found.push_back(it->path());
    if (found.size() != 1) return nullptr;
    return json::parse(read_file(found[0]));
  }
  // Waits until the guest's record shows the state.
  bool wait_state(long long user, const std::string& state_name) const {
    auto end = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      json r = record(user);
      if (r.is_object() && r.value("состояние", "") == state_name) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

  BotApi telegram;
  fakes::FalQueue fal_fake;
  fakes::Llm llm;
  fakes::Whisper whisper{state / "runtime"};
  common::ManualClock clock;
  People people{{{"7", "Аня", {Skill::Images, Skill::Video, Skill::Text}},
                 {"8", "Боря", {Skill::Images}},
                 {"9", "Вера", {Skill::Images}},
                 {"10", "Гоша", {Skill::Images, Skill::Video, Skill::Text}}}};
  std::shared_ptr<gb::Bot> bot;
};

TEST_F(GuestJobs, APhotoWithACaptionMakesOnePictureDeliveredWithItsRecord) {
  dedivu_duze::secrets::set(state, "ANTHROPIC_API_KEY", "a-key");
  llm.anthropic(fakes::Llm::anthropic_text(R"({"kind": "other", "instruction": "make the sky green"})"));
  const std::string grey = flat_jpeg(dir.path(), "gray");
  telegram.file("big", "guest photo bytes");
  fal_fake.file("req-1.png", grey);
  fal_fake.status("req-1", {{200, R"({"status":"IN_PROGRESS"})"}});

  send(button(7, "job:картинка"));
  ASSERT_TRUE(wait_texts(7, 1));
  EXPECT_EQ(telegram.calls("answerCallbackQuery").at(0).json, json({{"callback_query_id", "cb-job:картинка"}}));

  telegram.hold("sendMessage");
  send(photo(7, "big", "небо зелёное"));
  ASSERT_TRUE(wait_texts(7, 2));
  EXPECT_EQ(texts(7)[1], "Делаю картинку…");
  EXPECT_EQ(record(7).value("состояние", ""), "queued") << "the record is written before the job starts";
  telegram.release();
  ASSERT_TRUE(wait_state(7, "running"));

  telegram.hold("sendPhoto");
  fal_fake.status("req-1", {{200, R"({"status":"COMPLETED"})"}});
  ASSERT_TRUE(telegram.wait_for("sendPhoto", 1));
  EXPECT_EQ(record(7).value("состояние", ""), "ready");
  telegram.release();
  ASSERT_TRUE(wait_texts(7, 3));
  ASSERT_TRUE(wait_state(7, "delivered"));

  EXPECT_EQ(texts(7),
            (std::vector<std::string>{"Пришлите исходник — картинку.", "Делаю картинку…", "Как получилось?"}));
  auto sent = telegram.calls("sendMessage");
  EXPECT_EQ(sent.back().json.at("reply_markup"), json::parse(gb::keyboard_review().dump()));
  auto photos = telegram.calls("sendPhoto");
  ASSERT_EQ(photos.size(), 1u);
  EXPECT_EQ(photos[0].part("photo").filename, "picture.jpg");
  EXPECT_EQ(photos[0].part("photo").content_type, "image/jpeg");
  EXPECT_EQ(photos[0].part("photo").bytes, grey);
  EXPECT_EQ(photos[0].part("chat_id").bytes, "7");

  // The edit went to the edit model with the guest's photo attached.
  std::string model = dedivu_duze::models::name(state, "картинка.правка");
  ASSERT_EQ(fal_fake.posts(), 1u);
  json r = record(7);
  EXPECT_EQ(r.value("id", "").size(), std::string("1234567890-000").size()) << r.dump();
  EXPECT_EQ(r["job"], "картинку");
  EXPECT_EQ(r["исходник"], "картинка");
  EXPECT_EQ(r["модели"], json::array({model}));
  EXPECT_EQ(r["запросы"], json::array({"req-1"}));
  ASSERT_EQ(r["промпты"].size(), 1u);
  EXPECT_THAT(r["промпты"][0].get<std::string>(), HasSubstr("make the sky green"));
  EXPECT_TRUE(r["беда"].is_null());
  std::vector<std::string> keys;
  const auto ordered = nlohmann::ordered_json::parse(read_file(records(7) / (r["id"].get<std::string>() + ".json")));
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "at", "job", "состояние", "исходник", "промпты", "модели", "запросы",
                                            "семена", "usd", "беда"}));

  // The guest folder keeps the request, the source and the result.
  fs::path guest = gb::last_dir_for(gb::last_dir(state), "7");
  EXPECT_EQ(read_file(guest / "просьба.txt"), "небо зелёное");
  EXPECT_EQ(read_file(guest / "исходник.jpg"), "guest photo bytes");
  EXPECT_EQ(read_file(guest / "результат.jpg"), grey);
}

// Two jobs are produced at once; the third and fourth guests are told how
// many are ahead before they wait, and no message goes out under the gate's
// lock: both notices reach Telegram while neither has been answered.
TEST_F(GuestJobs, AtMostTwoJobsAtOnceTheOthersToldBeforeTheyWait) {
  const std::string grey = flat_jpeg(dir.path(), "gray");
  for (int n = 1; n <= 4; ++n) fal_fake.file("req-" + std::to_string(n) + ".png", grey);
  fal_fake.status("req-1", {{200, R"({"status":"IN_PROGRESS"})"}});
  fal_fake.status("req-2", {{200, R"({"status":"IN_PROGRESS"})"}});
  for (long long g : {7, 8, 9, 10}) {
    telegram.file("p" + std::to_string(g), "photo " + std::to_string(g));
    send(button(g, "job:картинка"));
    ASSERT_TRUE(wait_texts(g, 1));
  }
  send(photo(7, "p7", "ярче"));
  send(photo(8, "p8", "ярче"));
  ASSERT_TRUE(wait_texts(7, 2));
  ASSERT_TRUE(wait_texts(8, 2));
  auto end = std::chrono::steady_clock::now() + 60s;
  while (fal_fake.posts() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(fal_fake.posts(), 2u);

  telegram.hold("sendMessage");
  send(photo(9, "p9", "ярче"));
  ASSERT_TRUE(wait_texts(9, 2));
  send(photo(10, "p10", "ярче"));
  ASSERT_TRUE(wait_texts(10, 2)) << "the fourth guest passed the gate's lock while the third's notice was in flight";
  EXPECT_EQ(texts(9)[1], "Приняла. Сейчас считаются другие работы — перед вами 2. Начну, как освободится.");
  EXPECT_EQ(texts(10)[1], "Приняла. Сейчас считаются другие работы — перед вами 3. Начну, как освободится.");
  EXPECT_EQ(fal_fake.posts(), 2u) << "the waiting jobs have not started";
  EXPECT_TRUE(record(9).is_object() && record(9).value("состояние", "") == "queued");
  telegram.release();

  fal_fake.status("req-1", {{200, R"({"status":"COMPLETED"})"}});
  fal_fake.status("req-2", {{200, R"({"status":"COMPLETED"})"}});
  for (long long g : {7, 8, 9, 10}) {
    ASSERT_TRUE(wait_state(g, "delivered")) << g;
  }
  for (long long g : {9, 10}) {
    ASSERT_TRUE(wait_texts(g, 4));
    EXPECT_EQ(texts(g)[2], "Делаю картинку…");
    EXPECT_EQ(texts(g)[3], "Как получилось?");
  }
  EXPECT_EQ(fal_fake.posts(), 4u);
}

// Telegram refuses the picture three times: the guest is told, without the
// token, and offered the resend; the stored result is sent again when he asks
// by voice. A guest with nothing stored is told so.
TEST_F(GuestJobs, ARefusedPictureIsKeptAndSentAgainOnRequest) {
  const std::string grey = flat_jpeg(dir.path(), "gray");
  fal_fake.file("req-1.png", grey);
  telegram.always("sendPhoto",
                  BotApi::refusal(500, "upstream at https://api.telegram.org/bot" + kHandleToken + "/sendPhoto"));
  telegram.file("p7", "photo");
  send(button(7, "job:картинка"));
  send(photo(7, "p7", "ярче"));
  ASSERT_TRUE(wait_texts(7, 3));
  EXPECT_EQ(telegram.calls("sendPhoto").size(), 3u);
  const std::string said = texts(7)[2];
  EXPECT_THAT(said, testing::StartsWith("Готово, но Телеграм не принял файл: телеграм ответил 500"));
  EXPECT_THAT(said, HasSubstr("bot<ключ скрыт>"));
  EXPECT_THAT(said, HasSubstr("нажмите «Прислать ещё раз»."));
  EXPECT_THAT(said, Not(HasSubstr(kHandleToken)));
  EXPECT_EQ(telegram.calls("sendMessage").back().json.at("reply_markup"), json::parse(gb::keyboard_resend().dump()));
  ASSERT_TRUE(wait_state(7, "delivery_failed"));
  json r = record(7);
  EXPECT_THAT(r["беда"].get<std::string>(), HasSubstr("телеграм ответил 500"));
  EXPECT_THAT(r["беда"].get<std::string>(), Not(HasSubstr(kHandleToken)));

  // A voice note heard as a resend request: no conversation step, the file again.
  const std::string wav = [&] {
    testsupport::Run made = run(
        {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=0.2", (dir / "v.wav").string()});
    EXPECT_EQ(made.status, 0) << made.err;
    return read_file(dir / "v.wav");
  }();
  telegram.file("v7", wav);
  whisper.answer_otherwise("пришлите ещё раз\n");
  telegram.always("sendPhoto", BotApi::Answer{});
  send(message(7, {{"voice", {{"file_id", "v7"}}}}));
  ASSERT_TRUE(wait_texts(7, 5));
  EXPECT_EQ(texts(7)[3], "Отправляю то, что уже готово…");
  EXPECT_EQ(texts(7)[4], "Как получилось?");
  EXPECT_EQ(telegram.calls("sendPhoto").back().part("photo").bytes, grey);
  EXPECT_EQ(fal_fake.posts(), 1u) << "nothing is paid twice";

  send(text(10, "Пришли снова картинку"));
  ASSERT_TRUE(wait_texts(10, 1));
  EXPECT_EQ(texts(10)[0], "Готовой работы у меня нет — пришлите задание заново.");
}

// A dark frame is a refusal: one more try; a second good picture is delivered
// alone, a second failure is told as the refusal it was.
TEST_F(GuestJobs, ABlankPictureIsMadeOnceMore) {
  const std::string grey = flat_jpeg(dir.path(), "gray");
  const std::string black = flat_jpeg(dir.path(), "black");
  fal_fake.file("req-1.png", black);
  fal_fake.file("req-2.png", grey);
  telegram.file("p7", "photo");
  send(button(7, "job:картинка"));
  send(photo(7, "p7", "ярче"));
  ASSERT_TRUE(wait_texts(7, 3));
  ASSERT_TRUE(wait_state(7, "delivered"));
  ASSERT_EQ(telegram.calls("sendPhoto").size(), 1u);
  EXPECT_EQ(telegram.calls("sendPhoto")[0].part("photo").bytes, grey);
  EXPECT_EQ(record(7)["запросы"], json::array({"req-1", "req-2"}));

  fal_fake.file("req-3.png", black);
  fal_fake.status("req-4", {{200, R"({"status":"FAILED"})"}});
  telegram.file("p8", "photo");
  send(button(8, "job:картинка"));
  send(photo(8, "p8", "ярче"));
  ASSERT_TRUE(wait_texts(8, 3));
  EXPECT_EQ(texts(8)[2],
            "Не вышло: Модель дважды вернула пустой кадр — так у неё выглядит отказ. Попробуйте сказать то же самое "
            "другими словами.");
  ASSERT_TRUE(wait_state(8, "failed"));
  EXPECT_TRUE(telegram.calls("sendPhoto").size() == 1u);
}

// A text edit is answered with the text itself and nothing is stored; a video
// remake keeps "результат.mp4", goes out as a video, and "edit" then asks for
// the correction at once (no picture to correct).
TEST_F(GuestJobs, TextAndVideoResults) {
  dedivu_duze::secrets::set(state, "ANTHROPIC_API_KEY", "a-key");
  llm.anthropic(fakes::Llm::anthropic_text("Причёсанный текст."));
  send(button(7, "job:текст"));
  send(text(7, "кривой текст"));
  ASSERT_TRUE(wait_texts(7, 4));
  // Sent exactly as it came back, nothing added.
  EXPECT_EQ(texts(7), (std::vector<std::string>{"Пришлите текст — верну причёсанным.", "Делаю текст…",
                                                "Причёсанный текст.", "Как получилось?"}));
  ASSERT_TRUE(wait_state(7, "delivered"));
  EXPECT_EQ(record(7)["исходник"], "нет");
  fs::path guest = gb::last_dir_for(gb::last_dir(state), "7");
  EXPECT_FALSE(fs::exists(guest / "результат.jpg"));
  EXPECT_FALSE(fs::exists(guest / "результат.mp4"));

  fal_fake.file("req-1.png", "remade video");
  fal_fake.result("req-1", {{200, R"({"video": {"url": ")" + fal_fake.endpoint() + R"(/files/req-1.png"}})"}});
  telegram.file("v10", "guest video");
  send(button(10, "job:переделка"));
  ASSERT_TRUE(wait_texts(10, 1));
  send(message(10, {{"video", {{"file_id", "v10"}}}, {"caption", "в акварель"}}));
  ASSERT_TRUE(wait_texts(10, 3));
  ASSERT_TRUE(wait_state(10, "delivered"));
  EXPECT_EQ(texts(10)[1], "Делаю переделанное видео…");
  EXPECT_EQ(texts(10)[2], "Как получилось?");
  auto videos = telegram.calls("sendVideo");
  ASSERT_EQ(videos.size(), 1u);
  EXPECT_EQ(videos[0].part("video").filename, "footage.mp4");
  EXPECT_EQ(videos[0].part("video").bytes, "remade video");
  json r = record(10);
  EXPECT_EQ(r["job"], "переделанное видео");
  EXPECT_EQ(r["исходник"], "видео");
  fs::path guest10 = gb::last_dir_for(gb::last_dir(state), "10");
  EXPECT_EQ(read_file(guest10 / "результат.mp4"), "remade video");
  EXPECT_EQ(read_file(guest10 / "исходник.mp4"), "guest video");
  send(button(10, "edit"));
  ASSERT_TRUE(wait_texts(10, 4));
  EXPECT_EQ(texts(10)[3], "Что поправить?");
}

// A text longer than one message goes out in messages of whole lines (the
// line break at a cut is where the next message begins, nothing added); one
// that Telegram refuses is a failed delivery, told to the guest without the
// resend button (a text is not kept) and without the review question.
TEST_F(GuestJobs, ALongTextIsSentInPiecesAndARefusedOneIsAFailedDelivery) {
  dedivu_duze::secrets::set(state, "ANTHROPIC_API_KEY", "a-key");
  const std::string line(1000, 'x');
  llm.anthropic(fakes::Llm::anthropic_text(line + "\n" + line + "\n" + line + "\n" + line));
  send(button(7, "job:текст"));
  send(text(7, "кривой текст"));
  ASSERT_TRUE(wait_texts(7, 5));
  ASSERT_TRUE(wait_state(7, "delivered"));
  EXPECT_EQ(texts(7), (std::vector<std::string>{"Пришлите текст — верну причёсанным.", "Делаю текст…",
                                                line + "\n" + line + "\n" + line, line, "Как получилось?"}));

  // The first message of the answer is refused for good.
  llm.anthropic(fakes::Llm::anthropic_text(line));
  telegram.answer("sendMessage", BotApi::Answer{});
  telegram.answer("sendMessage", BotApi::Answer{});
  telegram.answer("sendMessage", BotApi::refusal(400, "Bad Request: message is too long"));
  send(button(10, "job:текст"));
  send(text(10, "кривой текст"));
  ASSERT_TRUE(wait_texts(10, 4));
  ASSERT_TRUE(wait_state(10, "delivery_failed"));
  const std::string refused = "телеграм ответил 400 Bad Request: Bad Request: message is too long";
  EXPECT_EQ(texts(10)[3], "Готово, но Телеграм не принял текст: " + refused + ".");
  EXPECT_FALSE(telegram.calls("sendMessage").back().json.contains("reply_markup"));
  EXPECT_EQ(record(10)["беда"], refused);
  EXPECT_EQ(texts(10).size(), 4u);
}

// What the bot does not take starts nothing: a sticker while it waits for a
// description, a stranger's photo.
TEST_F(GuestJobs, NothingIsDoneForWhatTheBotDoesNotTake) {
  send(button(10, "job:текст"));
  ASSERT_TRUE(wait_texts(10, 1));
  send(message(10, {{"sticker", {{"file_id", "s1"}}}}));
  send(message(10, {{"document", {{"file_id", "d1"}, {"mime_type", "application/pdf"}}}}));
  send(photo(4242, "p", "кто я"));
  // A later text of the same guest is handled after them, on his lane.
  send(text(10, "/start"));
  ASSERT_TRUE(wait_texts(10, 2));
  EXPECT_EQ(texts(10)[1], "Что делаем?");
  EXPECT_EQ(fal_fake.calls().size(), 0u);
  EXPECT_TRUE(llm.calls().empty());
  EXPECT_TRUE(telegram.calls("getFile").empty());
  EXPECT_TRUE(texts(4242).empty());
}

TEST(GuestJobId, SecondsThenACounterOfThreeDigits) {
  common::ManualClock clock(common::Clock::Wall{} + 1'700'000'000s);
  std::string first = gb::job_id(clock);
  ASSERT_TRUE(first.starts_with("1700000000-")) << first;
  int n = std::stoi(first.substr(11));
  EXPECT_EQ(first.size(), 14u);
  EXPECT_NE(gb::job_id(clock), first);
  for (int i = 0; i < 998; ++i) (void)gb::job_id(clock);
  EXPECT_EQ(gb::job_id(clock), first) << "the counter goes round at 1000 (" << n << ")";
}

}  // namespace telegram_handle_test

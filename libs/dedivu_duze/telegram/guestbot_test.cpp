// The guest bot service against the fake Bot API with a driven clock: the
// token supervisor, the poll loop and its offsets, lanes per guest, strangers,
// the scrubber, and the transfers.
#include "dedivu_duze/telegram/guestbot.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/bot_api.hpp"
#include "support/test_clock.hpp"
#include "support/testsupport.hpp"

namespace telegram_guestbot_test {

namespace gb = dedivu_duze::guestbot;
namespace net = dedivu_duze::net;
namespace telegram = dedivu_duze::telegram;
using dedivu_duze::people::People;
using dedivu_duze::people::Person;
using dedivu_duze::people::Skill;
using fakes::BotApi;
using nlohmann::json;
using testing::HasSubstr;
using testing::Not;
using namespace std::chrono_literals;

const std::string kToken = "123456789:AAHsecret_Token-abcdefghijkl";
const std::string kToken2 = "123456789:AAHsecret_Token-abcdefghijkm";

// Lines printed by the service, with a wait for one to come.
class Lines {
 public:
  void add(std::string_view l) {
    {
      std::lock_guard g(m_);
      lines_.emplace_back(l);
    }
    cv_.notify_all();
  }
  std::vector<std::string> all() const {
    std::lock_guard g(m_);
    return lines_;
  }
  bool wait_for(std::size_t count) const {
    std::unique_lock l(m_);
    return cv_.wait_for(l, 30s, [&] { return lines_.size() >= count; });
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// What the handler saw, with a wait for a number of handled updates.
class Handled {
 public:
  void add(std::string who, std::int64_t id) {
    {
      std::lock_guard g(m_);
      seen_.emplace_back(std::move(who), id);
    }
    cv_.notify_all();
  }
  std::vector<std::pair<std::string, std::int64_t>> all() const {
    std::lock_guard g(m_);
    return seen_;
  }
  bool wait_for(std::size_t count) const {
    std::unique_lock l(m_);
    return cv_.wait_for(l, 30s, [&] { return seen_.size() >= count; });
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<std::pair<std::string, std::int64_t>> seen_;
};

json message(std::int64_t update, std::int64_t from, std::string text = "привет") {
  return {{"update_id", update},
          {"message", {{"message_id", 1}, {"from", {{"id", from}}}, {"chat", {{"id", from}}}, {"text", text}}}};
}
json press(std::int64_t update, std::int64_t from, std::string data) {
  return {{"update_id", update},
          {"callback_query",
           {{"id", "cb"}, {"from", {{"id", from}}}, {"message", {{"chat", {{"id", from}}}}}, {"data", data}}}};
}
json photo(std::int64_t update, std::int64_t from) {
  json m = message(update, from);
  m["message"].erase("text");
  m["message"]["photo"] = json::array({{{"file_id", "small"}}, {{"file_id", "big"}}});
  return m;
}

// `depth` lists, one inside the other.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

People listed(std::vector<std::string> ids) {
  People p;
  for (auto& id : ids) p.list.push_back(Person{id, "гость", {Skill::Images, Skill::Video, Skill::Text}});
  return p;
}

class GuestBot : public testing::Test {
 protected:
  GuestBot() {
    setup.api = {fake.endpoint(), http.factory()};
    setup.clock = &clock;
    setup.last_dir = state.path() / "последняя-правка";
    setup.token = [this]() -> std::optional<std::string> {
      std::lock_guard g(m);
      return token;
    };
    setup.people = [this] {
      std::lock_guard g(m);
      return std::make_shared<const People>(people);
    };
    // Lane threads may outlive a test by a moment: what they touch after the
    // test saw their work is shared with them.
    setup.handle = [this, seen = handled_](const std::shared_ptr<gb::Bot>&, const People&, const json& u) {
      std::int64_t id = u.value("update_id", std::int64_t{-1});
      if (on_handle) on_handle(id);
      seen->add(gb::sender(u).value_or("?"), id);
    };
    setup.out = [o = out_](std::string_view l) { o->add(l); };
    setup.err = [e = err_](std::string_view l) { e->add(l); };
  }

  void set_token(std::optional<std::string> t) {
    std::lock_guard g(m);
    token = std::move(t);
  }
  void set_people(People p) {
    std::lock_guard g(m);
    people = std::move(p);
  }

  testsupport::TempDir state;
  const net::Http http{std::nullopt, state / "ambrel.json"};
  BotApi fake;
  testsupport::TestClock clock;
  std::mutex m;
  std::optional<std::string> token;
  People people = listed({"100", "200"});
  std::function<void(std::int64_t)> on_handle;
  std::shared_ptr<Handled> handled_ = std::make_shared<Handled>();
  std::shared_ptr<Lines> out_ = std::make_shared<Lines>(), err_ = std::make_shared<Lines>();
  Handled& handled = *handled_;
  Lines& out = *out_;
  Lines& err = *err_;
  gb::Setup setup;
};

// Runs the poll loop of a bot on its own thread until `stop` is set.
class Polling {
 public:
  Polling(std::shared_ptr<gb::Bot> bot, testsupport::TestClock& clock) : bot_(std::move(bot)), clock_(clock) {
    thread_ = std::thread([this] {
      bot_->run([this] { return stop_.load(); });
      finished_ = true;
    });
  }
  ~Polling() {
    stop_ = true;
    // The loop is in a pause or about to poll and pause: let pauses pass until it ends.
    while (!finished_) clock_.pass(gb::kPollPause, 20ms);
    thread_.join();
    bot_->close_lanes();
  }

 private:
  std::shared_ptr<gb::Bot> bot_;
  testsupport::TestClock& clock_;
  std::atomic<bool> stop_{false}, finished_{false};
  std::thread thread_;
};

TEST(GuestBotScrub, HidesTokensOnly) {
  const std::string k19(19, 'x'), k20 = "AAH_-9" + std::string(14, 'z');
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"https://api/bot12345:" + k20 + "/getUpdates", "https://api/bot<ключ скрыт>/getUpdates"},
      {"bot12345:" + k19, "bot12345:" + k19},
      {"bot1234:" + k20 + k20, "bot1234:" + k20 + k20},
      {"robot99999:" + k20 + "!", "robot<ключ скрыт>!"},
      {"robotics99999:" + k20, "robotics99999:" + k20},
      {"bot bot123456:" + k20 + "/bot", "bot bot<ключ скрыт>/bot"},
      {"bot12345:" + k20 + "bot", "bot<ключ скрыт>"},
      {"no mention", "no mention"},
      {"botbot12345:" + k20, "botbot<ключ скрыт>"},
  };
  for (const auto& c : cases) EXPECT_EQ(gb::без_токена(c.in), c.out) << c.in;
  // The bot's own token is hidden wherever it stands, also without "bot" before it.
  EXPECT_EQ(gb::без_токена("key=" + kToken + ";", kToken), "key=<ключ скрыт>;");
  EXPECT_EQ(gb::без_токена("a-b", "-"), "a<ключ скрыт>b");
  // A token that the replacement itself holds does not loop.
  EXPECT_EQ(gb::без_токена("a<b", "<"), "a<ключ скрыт>b");
}

TEST(GuestBotReading, SendersAndUpdateIds) {
  EXPECT_EQ(gb::sender(message(1, 42)), "42");
  EXPECT_EQ(gb::sender(press(1, -7, "done")), "-7");
  json both = message(1, 42);
  both["callback_query"] = {{"from", {{"id", 9}}}};
  EXPECT_EQ(gb::sender(both), "9");
  EXPECT_EQ(gb::sender(json{{"message", {{"from", {{"id", 1.5}}}}}}), std::nullopt);
  EXPECT_EQ(gb::sender(json{{"message", {{"from", {{"id", "42"}}}}}}), std::nullopt);
  EXPECT_EQ(gb::sender(json{{"message", {{"from", {{"id", 18446744073709551615ull}}}}}}), std::nullopt);
  EXPECT_EQ(gb::sender(json{{"channel_post", {{"text", "x"}}}}), std::nullopt);
  EXPECT_EQ(gb::update_id(json{{"update_id", 9223372036854775807ll}}), 9223372036854775807ll);
  EXPECT_EQ(gb::update_id(json{{"update_id", "5"}}), std::nullopt);
  EXPECT_EQ(gb::read_updates(R"({"ok":false,"description":"Unauthorized"})"), std::nullopt);
  EXPECT_EQ(gb::read_updates(R"({"ok":true,"result":[]})")->size(), 0u);
  EXPECT_THROW(gb::read_updates("<html>"), gb::Error);
}

TEST_F(GuestBot, SupervisorWaitsSilentlyForATokenThenRestartsWhenItChanges) {
  std::atomic<bool> go_on{true};
  std::atomic<int> reads{0};
  auto token_fn = setup.token;
  setup.token = [&] {
    ++reads;
    return token_fn();
  };
  std::thread service([&] { gb::serve(setup, [&] { return go_on.load(); }); });

  // No token, then a token of spaces: nothing printed, a look every 30 s.
  ASSERT_TRUE(clock.sleeping(30s));
  EXPECT_EQ(reads.load(), 1);
  set_token("   ");
  ASSERT_TRUE(clock.pass(30s));
  ASSERT_TRUE(clock.sleeping(30s));
  EXPECT_EQ(reads.load(), 2);
  EXPECT_TRUE(out.all().empty());
  EXPECT_TRUE(fake.calls().empty());

  set_token(kToken);
  fake.hold("getUpdates");
  ASSERT_TRUE(clock.pass(30s));
  ASSERT_TRUE(fake.wait_for("getUpdates", 1));
  EXPECT_EQ(out.all(), std::vector<std::string>{"гостевой бот: запускаю"});
  EXPECT_EQ(fake.calls("getUpdates")[0].token, kToken);

  // Changed during the poll: the poll completes, then the restart line.
  fake.updates(json::array());
  set_token(kToken2);
  EXPECT_EQ(out.all().size(), 1u);
  fake.release();
  ASSERT_TRUE(out.wait_for(3));
  EXPECT_EQ(out.all(),
            (std::vector<std::string>{"гостевой бот: запускаю", "гостевой бот: токен сменился, поднимаю заново",
                                      "гостевой бот: запускаю"}));
  ASSERT_TRUE(fake.wait_for("getUpdates", 2));
  EXPECT_EQ(fake.calls("getUpdates")[1].token, kToken2);

  // The new bot's poll got a refusal and pauses; the token goes away and the
  // service ends up waiting for one again.
  ASSERT_TRUE(clock.sleeping(gb::kPollPause));
  set_token(std::nullopt);
  go_on = false;
  ASSERT_TRUE(clock.pass(gb::kPollPause));
  service.join();
  EXPECT_EQ(out.all().back(), "гостевой бот: токен сменился, поднимаю заново");
  EXPECT_TRUE(err.all().empty());
}

TEST_F(GuestBot, OffsetsAdvancePerUpdateAndRefusalsPauseQuietly) {
  auto bot = gb::Bot::make(kToken, setup);
  fake.updates(json::array({json{{"update_id", 10}}, json{{"update_id", 11}}, json{{"update_id", 12}}}));
  fake.updates(json::array({json{{"update_id", 20}}, json{{"no_id", true}}}));
  fake.updates(json::array());
  fake.answer("getUpdates", BotApi::refusal(401, "Unauthorized"));
  Polling polling(bot, clock);
  ASSERT_TRUE(fake.wait_for("getUpdates", 4));
  ASSERT_TRUE(clock.sleeping(gb::kPollPause));
  std::vector<std::string> offsets;
  for (const auto& c : fake.calls("getUpdates")) {
    offsets.push_back(c.query.at("offset"));
    EXPECT_EQ(c.query.at("timeout"), "50");
    EXPECT_EQ(c.http_method, "GET");
  }
  // After an empty batch the next poll follows at once; after the 401 only a pause.
  EXPECT_EQ(offsets, (std::vector<std::string>{"0", "13", "22", "22"}));
  EXPECT_EQ(clock.pending().size(), 1u);
  EXPECT_TRUE(out.all().empty());
  EXPECT_TRUE(err.all().empty());
  // The pause over, the same offset is asked for again.
  ASSERT_TRUE(clock.pass(gb::kPollPause));
  ASSERT_TRUE(fake.wait_for("getUpdates", 5));
  EXPECT_EQ(fake.calls("getUpdates")[4].query.at("offset"), "22");
}

// A 429 is waited out as Telegram asks, at most a minute and never less than
// the pause after any refusal; then the same offset is asked for again.
TEST_F(GuestBot, AThrottledPollWaitsAsAsked) {
  struct Case {
    std::string parameters;
    std::chrono::seconds pause;
  };
  const Case cases[] = {
      {R"({"retry_after":30})", 30s},
      {R"({"retry_after":3600})", 60s},
      {R"({"retry_after":1})", gb::kPollPause},
      {R"({"retry_after":-4})", gb::kPollPause},
      {R"({"retry_after":"30"})", gb::kPollPause},
      {R"({})", gb::kPollPause},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parameters);
    fake.clear();
    auto bot = gb::Bot::make(kToken, setup);
    fake.updates(json::array({json{{"update_id", 41}}}));
    fake.answer("getUpdates", BotApi::Answer{429, R"({"ok":false,"error_code":429,"description":"Too Many Requests",)"
                                                  R"("parameters":)" +
                                                      c.parameters + "}"});
    Polling polling(bot, clock);
    ASSERT_TRUE(fake.wait_for("getUpdates", 2));
    auto pending = clock.pending(1);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0], std::chrono::duration_cast<common::Clock::Duration>(c.pause));
    ASSERT_TRUE(clock.pass(pending[0]));
    ASSERT_TRUE(fake.wait_for("getUpdates", 3));
    EXPECT_EQ(fake.calls("getUpdates")[2].query.at("offset"), "42");
  }
  EXPECT_TRUE(err.all().empty());
}

// A reply nested far deeper than Telegram's own (a hostile proxy's) is
// refused before it is walked; the bot pauses and polls on.
TEST_F(GuestBot, AReplyNestedTooDeepIsRefusedAndPollingGoesOn) {
  auto bot = gb::Bot::make(kToken, setup);
  fake.answer("getUpdates",
              BotApi::Answer{200, R"({"ok":true,"result":[)" + nested(200'000) + R"(,{"update_id":3}]})"});
  fake.updates(json::array({message(7, 100)}));
  Polling polling(bot, clock);
  ASSERT_TRUE(clock.sleeping(gb::kPollPause));
  EXPECT_EQ(err.all(), std::vector<std::string>{"гостевой бот: телеграм ответил на getUpdates не JSON"});
  EXPECT_TRUE(handled.all().empty());
  ASSERT_TRUE(clock.pass(gb::kPollPause));
  ASSERT_TRUE(handled.wait_for(1));
  EXPECT_EQ(handled.all(), (std::vector<std::pair<std::string, std::int64_t>>{{"100", 7}}));
}

TEST_F(GuestBot, TransportErrorIsPrintedScrubbedThenPauses) {
  setup.api.endpoint = "http://127.0.0.1:1";
  auto bot = gb::Bot::make(kToken, setup);
  Polling polling(bot, clock);
  ASSERT_TRUE(clock.sleeping(gb::kPollPause));
  ASSERT_EQ(err.all().size(), 1u);
  const std::string line = err.all()[0];
  EXPECT_THAT(line, testing::StartsWith("гостевой бот: "));
  EXPECT_THAT(line, Not(HasSubstr("AAHsecret")));
  EXPECT_THAT(line, Not(HasSubstr("123456789")));
  EXPECT_TRUE(out.all().empty());
}

TEST_F(GuestBot, OneGuestInOrderTwoGuestsAtOnce) {
  auto bot = gb::Bot::make(kToken, setup);
  std::promise<void> first_may_end;
  std::shared_future<void> gate = first_may_end.get_future().share();
  on_handle = [&](std::int64_t id) {
    if (id == 1) gate.wait();
  };
  bot->отправить_на_дорожку(people, message(1, 100));
  bot->отправить_на_дорожку(people, message(2, 100));
  bot->отправить_на_дорожку(people, message(3, 200));
  // The other guest's update is handled while the first guest's is held,
  // and the first guest's second waits for his first.
  ASSERT_TRUE(handled.wait_for(1));
  EXPECT_EQ(handled.all(), (std::vector<std::pair<std::string, std::int64_t>>{{"200", 3}}));
  first_may_end.set_value();
  ASSERT_TRUE(handled.wait_for(3));
  EXPECT_EQ(handled.all(), (std::vector<std::pair<std::string, std::int64_t>>{{"200", 3}, {"100", 1}, {"100", 2}}));
  EXPECT_EQ(bot->lanes_started(), 2u);
  bot->close_lanes();
}

TEST_F(GuestBot, StrangersGetOnlyTheirButtonAnsweredAndRemovedGuestsAreDroppedFromTheNextUpdate) {
  auto bot = gb::Bot::make(kToken, setup);
  fake.file("big", "jpeg bytes");
  fake.updates(json::array(
      {photo(1, 999), press(2, 999, "job:картинка"), json{{"update_id", 3}, {"channel_post", {}}}, message(4, 100)}));
  Polling polling(bot, clock);
  // Each poll after a batch gets no array and pauses: the batch has been routed.
  ASSERT_TRUE(handled.wait_for(1));
  ASSERT_TRUE(clock.sleeping(gb::kPollPause));
  // Removed: his next update is dropped. Listed again: the one after it comes
  // through, and nothing dropped was queued before it on his lane.
  set_people(listed({"200"}));
  fake.updates(json::array({message(5, 100)}));
  ASSERT_TRUE(clock.pass(gb::kPollPause));
  ASSERT_TRUE(fake.wait_for("getUpdates", 4));
  ASSERT_TRUE(clock.sleeping(gb::kPollPause));
  set_people(listed({"100"}));
  fake.updates(json::array({message(6, 100)}));
  ASSERT_TRUE(clock.pass(gb::kPollPause));
  ASSERT_TRUE(handled.wait_for(2));
  EXPECT_EQ(handled.all(), (std::vector<std::pair<std::string, std::int64_t>>{{"100", 4}, {"100", 6}}));
  EXPECT_EQ(bot->lanes_started(), 1u);
  // The stranger's button stops spinning; his photo is not even fetched.
  auto answered = fake.calls("answerCallbackQuery");
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].json, json({{"callback_query_id", "cb"}}));
  for (const auto& c : fake.calls()) EXPECT_THAT(c.method, testing::AnyOf("getUpdates", "answerCallbackQuery"));
}

TEST_F(GuestBot, AFailingUpdateDoesNotStopTheLane) {
  auto bot = gb::Bot::make(kToken, setup);
  on_handle = [&](std::int64_t id) {
    if (id == 1) throw std::runtime_error("сломалось на bot" + kToken);
  };
  bot->отправить_на_дорожку(people, message(1, 100));
  bot->отправить_на_дорожку(people, message(2, 100));
  ASSERT_TRUE(handled.wait_for(1));
  ASSERT_TRUE(err.wait_for(1));
  EXPECT_EQ(handled.all()[0].second, 2);
  EXPECT_EQ(err.all()[0], "гостевой бот: сломалось на bot<ключ скрыт>");
  EXPECT_EQ(bot->lanes_started(), 1u);
  bot->close_lanes();
}

// A lane whose queue stays empty ends its thread; the guest's next update
// starts a new one and nothing is lost or reordered.
TEST_F(GuestBot, AnIdleLaneEndsAndTheNextUpdateStartsAnother) {
  setup.lane_idle = 20ms;
  auto bot = gb::Bot::make(kToken, setup);
  bot->отправить_на_дорожку(people, message(1, 100));
  ASSERT_TRUE(handled.wait_for(1));
  ASSERT_TRUE(testsupport::eventually([&] { return bot->lanes_running() == 0; }));
  bot->отправить_на_дорожку(people, message(2, 100));
  bot->отправить_на_дорожку(people, message(3, 100));
  ASSERT_TRUE(handled.wait_for(3));
  EXPECT_EQ(handled.all(), (std::vector<std::pair<std::string, std::int64_t>>{{"100", 1}, {"100", 2}, {"100", 3}}));
  EXPECT_EQ(bot->lanes_started(), 2u);
  ASSERT_TRUE(testsupport::eventually([&] { return bot->lanes_running() == 0; }));
  bot->close_lanes();
}

// What the lanes freed goes back to the system once the last of them has
// ended, not while another guest's lane still runs.
TEST_F(GuestBot, TheLastLaneToEndGivesMemoryBack) {
  setup.lane_idle = 20ms;
  auto given = std::make_shared<std::atomic<int>>(0);
  setup.give_back = [given] { ++*given; };
  auto bot = gb::Bot::make(kToken, setup);
  std::promise<void> first_may_end;
  std::shared_future<void> gate = first_may_end.get_future().share();
  on_handle = [gate](std::int64_t id) {
    if (id == 1) gate.wait();
  };
  bot->отправить_на_дорожку(people, message(1, 100));
  bot->отправить_на_дорожку(people, message(2, 200));
  ASSERT_TRUE(handled.wait_for(1));
  ASSERT_TRUE(testsupport::eventually([&] { return bot->lanes_running() == 1; }));
  first_may_end.set_value();
  ASSERT_TRUE(testsupport::eventually([&] { return given->load() == 1; }));
  EXPECT_EQ(bot->lanes_running(), 0u) << "given back while a lane still ran";
  EXPECT_EQ(bot->lanes_started(), 2u);
  bot->close_lanes();
}

// The connections kept for the lanes' calls are closed when the last lane
// ends, before the memory is given back: made amid a flood, they would keep
// its blocks in use. The next call opens one again.
TEST_F(GuestBot, TheLastLaneToEndClosesTheKeptConnectionsBeforeGivingBack) {
  setup.lane_idle = 20ms;
  auto bot_of = std::make_shared<std::weak_ptr<gb::Bot>>();
  auto kept_then = std::make_shared<std::atomic<int>>(-1);
  setup.give_back = [bot_of, kept_then] {
    if (auto b = bot_of->lock()) *kept_then = int(b->connections_kept());
  };
  auto bot = gb::Bot::make(kToken, setup);
  *bot_of = bot;
  on_handle = [bot_of](std::int64_t) {
    if (auto b = bot_of->lock()) b->say("100", "ответ");
  };
  bot->отправить_на_дорожку(people, message(1, 100));
  bot->отправить_на_дорожку(people, message(2, 200));
  ASSERT_TRUE(handled.wait_for(2));
  ASSERT_TRUE(testsupport::eventually([&] { return kept_then->load() != -1; }));
  EXPECT_EQ(kept_then->load(), 0) << "connections still kept when the memory was given back";
  bot->say("100", "после");
  EXPECT_EQ(fake.calls("sendMessage").size(), 3u);
  EXPECT_EQ(bot->connections_kept(), 1u);
  bot->close_lanes();
}

// While the lanes hold more updates than the limit, nothing more is asked
// of Telegram; once they drain to the lower mark, polling goes on.
TEST_F(GuestBot, PollingWaitsWhileTheLanesAreFullAndGoesOnWhenTheyDrain) {
  setup.backlog_high = 3;
  setup.backlog_low = 1;
  auto bot = gb::Bot::make(kToken, setup);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  on_handle = [gate](std::int64_t) { gate.wait(); };
  fake.long_poll(50ms);
  json batch = json::array();
  for (int i = 1; i <= 6; ++i) batch.push_back(message(i, 100));
  fake.updates(batch);
  Polling polling(bot, clock);
  // One update is being handled, five wait: more than three.
  ASSERT_TRUE(testsupport::eventually([&] { return bot->polling_paused(); }));
  fake.updates(json::array({message(7, 200)}));
  EXPECT_EQ(fake.calls("getUpdates").size(), 1u) << "no poll while the lanes are full";
  EXPECT_TRUE(handled.all().empty());

  release.set_value();
  ASSERT_TRUE(handled.wait_for(7));
  EXPECT_FALSE(bot->polling_paused());
  auto polls = fake.calls("getUpdates");
  ASSERT_GE(polls.size(), 2u);
  EXPECT_EQ(polls[1].query.at("offset"), "7");
}

class Transfers : public GuestBot {
 protected:
  std::shared_ptr<gb::Bot> bot = gb::Bot::make(kToken, setup);

  // Runs a call that pauses on the clock on its own thread.
  template <class F>
  auto later(F f) {
    return std::async(std::launch::async, std::move(f));
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> t;
    for (const auto& c : fake.calls("sendMessage")) t.push_back(c.json.at("text"));
    return t;
  }
};

TEST_F(Transfers, SayScrubsAndCarriesTheKeyboard) {
  bot->say("100", "ключ bot" + kToken + " и " + kToken, gb::keyboard_resend());
  bot->say("100", "без кнопок");
  auto calls = fake.calls("sendMessage");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].json, json::parse(R"({"chat_id":"100","text":"ключ bot<ключ скрыт> и <ключ скрыт>",
      "reply_markup":{"inline_keyboard":[[{"text":"📩 Прислать ещё раз","callback_data":"resend"}]]}})"));
  EXPECT_FALSE(calls[1].json.contains("reply_markup"));
  // Failures are dropped.
  fake.answer("sendMessage", BotApi::refusal(500, "down"));
  bot->say("100", "x");
}

TEST_F(Transfers, ConnectionsBeyondTheKeptOnesCloseAfterABusySpell) {
  constexpr std::size_t kAtOnce = gb::kKeptConnections + 2;
  fake.hold("sendMessage");
  std::vector<std::future<void>> saying;
  for (std::size_t i = 0; i < kAtOnce; ++i) saying.push_back(later([&] { bot->say("100", "все разом"); }));
  ASSERT_TRUE(fake.wait_for("sendMessage", kAtOnce));
  EXPECT_EQ(bot->connections_kept(), 0u) << "every connection is out on a call";
  fake.release();
  for (auto& s : saying) s.get();
  EXPECT_EQ(bot->connections_kept(), gb::kKeptConnections);
  bot->say("100", "ещё");
  EXPECT_EQ(bot->connections_kept(), gb::kKeptConnections) << "a kept one is taken again and given back";
}

TEST_F(Transfers, Keyboards) {
  EXPECT_EQ(gb::keyboard_menu({}).dump(), R"({"inline_keyboard":[]})");
  auto four = gb::keyboard_menu({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}});
  ASSERT_EQ(four["inline_keyboard"].size(), 4u);
  EXPECT_EQ(four["inline_keyboard"][3].dump(), R"([{"text":"d","callback_data":"4"}])");
  EXPECT_EQ(
      gb::keyboard_review().dump(),
      R"({"inline_keyboard":[[{"text":"✏️ Внести правки","callback_data":"edit"},{"text":"👍 Всё супер","callback_data":"done"}]]})");
}

TEST_F(Transfers, Downloads) {
  fake.file("F/1+2", "\xff\xd8 bytes");
  EXPECT_EQ(bot->download("F/1+2"), "\xff\xd8 bytes");
  EXPECT_EQ(fake.calls("getFile")[0].query.at("file_id"), "F/1+2");
  EXPECT_EQ(fake.calls("file")[0].path, "files/F/1+2");

  // An error page is not the file.
  fake.file("gone", "<html>Not Found</html>", 404);
  try {
    bot->download("gone");
    ADD_FAILURE() << "a 404 download was taken for the file";
  } catch (const gb::Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("телеграм ответил 404"));
  }
  fake.answer("getFile", BotApi::Answer{200, R"({"ok":true,"result":{}})"});
  try {
    bot->download("x");
    ADD_FAILURE();
  } catch (const gb::Error& e) {
    EXPECT_STREQ(e.what(), "телеграм не отдал путь к файлу");
  }
  fake.answer("getFile", BotApi::Answer{200, R"({"ok":true,"result":{"file_path":)" + nested(200'000) + "}}"});
  try {
    bot->download("x");
    ADD_FAILURE();
  } catch (const gb::Error& e) {
    EXPECT_STREQ(e.what(), "телеграм ответил на getFile не JSON");
  }
}

// A file path that leaves the bot's file folder is not fetched at all.
TEST_F(Transfers, DownloadsRefuseDotSegments) {
  const std::string bad[] = {"../../bot" + kToken + "/getMe",
                             "files/../files/x",
                             "files/./x",
                             "./x",
                             "files//x",
                             "/x",
                             "files/x/",
                             ".",
                             "..",
                             ""};
  for (const auto& path : bad) {
    fake.answer("getFile", BotApi::Answer{200, json{{"ok", true}, {"result", {{"file_path", path}}}}.dump()});
    try {
      bot->download("x");
      ADD_FAILURE() << path << " was taken";
    } catch (const gb::Error& e) {
      EXPECT_STREQ(e.what(), "телеграм не отдал путь к файлу") << path;
    }
  }
  for (const auto& c : fake.calls()) EXPECT_EQ(c.method, "getFile") << c.path;

  // Dots inside a name are a name.
  fake.clear();
  fake.answer("getFile", BotApi::Answer{200, R"({"ok":true,"result":{"file_path":"files/..x/a..b/.c"}})"});
  EXPECT_THROW(bot->download("x"), gb::Error);  // nothing there
  ASSERT_EQ(fake.calls("file").size(), 1u);
  EXPECT_EQ(fake.calls("file")[0].path, "files/..x/a..b/.c");
}

TEST_F(Transfers, UploadRetriesOnlyWhatMayPass) {
  // 413: one attempt, no pause.
  fake.answer("sendPhoto", BotApi::refusal(413, "Request Entity Too Large"));
  EXPECT_EQ(bot->send_file("sendPhoto", "photo", "picture.jpg", "image/jpeg", "100", "jpeg"),
            "телеграм ответил 413 Payload Too Large: Request Entity Too Large");
  ASSERT_EQ(fake.calls("sendPhoto").size(), 1u);
  EXPECT_TRUE(clock.pending(0, 0ms).empty());
  auto c = fake.calls("sendPhoto")[0];
  EXPECT_EQ(c.part("chat_id").bytes, "100");
  EXPECT_EQ(c.part("photo").filename, "picture.jpg");
  EXPECT_EQ(c.part("photo").content_type, "image/jpeg");
  EXPECT_EQ(c.part("photo").bytes, "jpeg");

  // 500, then a body without "ok": three attempts 2 s and 4 s apart.
  fake.clear();
  fake.answer("sendPhoto", BotApi::refusal(500, "oops"));
  fake.answer("sendPhoto", BotApi::Answer{502, "bad gateway", "text/plain"});
  fake.answer("sendPhoto", BotApi::Answer{200, R"({"ok":false})"});
  auto r = later([&] { return bot->send_file("sendPhoto", "photo", "picture.jpg", "image/jpeg", "100", "jpeg"); });
  ASSERT_TRUE(clock.pass(2s));
  ASSERT_TRUE(clock.pass(4s));
  EXPECT_EQ(r.get(), "телеграм ответил 200 OK: без объяснения");
  EXPECT_EQ(fake.calls("sendPhoto").size(), 3u);

  // A failure then success.
  fake.answer("sendPhoto", BotApi::refusal(500, "oops"));
  auto ok = later([&] { return bot->send_file("sendPhoto", "photo", "picture.jpg", "image/jpeg", "100", "jpeg"); });
  ASSERT_TRUE(clock.pass(2s));
  EXPECT_EQ(ok.get(), std::nullopt);
}

// A 429 that says how long to wait is tried again after that pause (at most
// a minute), for uploads and texts alike; one that does not is final.
TEST_F(Transfers, ThrottledSendsWaitAsAsked) {
  auto throttled = [](int seconds) {
    return BotApi::Answer{429, R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after )" +
                                   std::to_string(seconds) + R"(","parameters":{"retry_after":)" +
                                   std::to_string(seconds) + "}}"};
  };
  auto upload = [&] {
    return later([&] { return bot->send_file("sendPhoto", "photo", "picture.jpg", "image/jpeg", "100", "jpeg"); });
  };
  fake.answer("sendPhoto", throttled(7));
  auto r = upload();
  ASSERT_TRUE(clock.pass(7s));
  EXPECT_EQ(r.get(), std::nullopt);
  EXPECT_EQ(fake.calls("sendPhoto").size(), 2u);

  // Never more than three tries, never more than a minute apart.
  fake.clear();
  fake.always("sendPhoto", throttled(86400));
  r = upload();
  ASSERT_TRUE(clock.pass(60s));
  ASSERT_TRUE(clock.pass(60s));
  EXPECT_EQ(r.get(), "телеграм ответил 429 Too Many Requests: Too Many Requests: retry after 86400");
  EXPECT_EQ(fake.calls("sendPhoto").size(), 3u);

  fake.always("sendPhoto", BotApi::refusal(429, "Too Many Requests"));
  fake.clear();
  EXPECT_EQ(bot->send_file("sendPhoto", "photo", "picture.jpg", "image/jpeg", "100", "jpeg"),
            "телеграм ответил 429 Too Many Requests: Too Many Requests");
  EXPECT_EQ(fake.calls("sendPhoto").size(), 1u);

  // A text that is only said gets its second chance too.
  fake.answer("sendMessage", throttled(3));
  auto said = later([&] { bot->say("100", "привет"); });
  ASSERT_TRUE(clock.pass(3s));
  said.get();
  EXPECT_EQ(texts(), (std::vector<std::string>{"привет", "привет"}));
  EXPECT_TRUE(clock.pending(0, 0ms).empty());
}

// Replies nested too deep are read as replies without an explanation.
TEST_F(Transfers, UploadRepliesNestedTooDeepAreNotWalked) {
  fake.answer("sendPhoto", BotApi::Answer{400, R"({"ok":)" + nested(200'000) + R"(,"description":"x"})"});
  EXPECT_EQ(bot->send_file("sendPhoto", "photo", "picture.jpg", "image/jpeg", "100", "jpeg"),
            "телеграм ответил 400 Bad Request: без объяснения");
  EXPECT_EQ(telegram::отказ(400, R"({"description":)" + nested(200'000) + "}"),
            "телеграм ответил 400: {\"description\":" + std::string(285, '['));
}

TEST_F(Transfers, NetworkFailureTriesThreeTimesWithoutTheToken) {
  setup.api.endpoint = "http://127.0.0.1:1";
  auto dead = gb::Bot::make(kToken, setup);
  auto r = later([&] { return dead->send_file("sendPhoto", "photo", "picture.jpg", "image/jpeg", "100", "jpeg"); });
  ASSERT_TRUE(clock.pass(2s));
  ASSERT_TRUE(clock.pass(4s));
  common::ErrorText e = r.get();
  ASSERT_TRUE(e);
  EXPECT_THAT(*e, Not(HasSubstr("AAHsecret")));
  EXPECT_THAT(*e, Not(HasSubstr("127.0.0.1:1/bot")));
}

TEST_F(Transfers, VideoFallsBackToADocument) {
  fake.answer("sendVideo", BotApi::refusal(400, "wrong type"));
  EXPECT_EQ(bot->send_video("100", "mp4"), std::nullopt);
  auto doc = fake.calls("sendDocument");
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc[0].part("document").filename, "footage.mp4");
  EXPECT_EQ(doc[0].part("document").content_type, "video/mp4");
  EXPECT_EQ(fake.calls("sendVideo")[0].part("video").filename, "footage.mp4");

  fake.answer("sendVideo", BotApi::refusal(400, "wrong type"));
  fake.answer("sendDocument", BotApi::refusal(413, "too big"));
  EXPECT_EQ(bot->send_video("100", "mp4"),
            "телеграм ответил 400 Bad Request: wrong type; файлом тоже не ушёл: телеграм ответил 413 Payload Too "
            "Large: too big");
}

TEST_F(Transfers, ResendSendsTheNewestStoredResult) {
  const std::string kNone = "Готовой работы у меня нет — пришлите задание заново.";
  bot->прислать_ещё_раз("100", "555");
  EXPECT_EQ(texts(), std::vector<std::string>{kNone});

  gb::keep_last_result(setup.last_dir, "100", "jpeg", "jpg");
  gb::keep_last_result(setup.last_dir, "100", "mp4", "mp4");
  const auto dir = gb::last_dir_for(setup.last_dir, "100");
  const auto t = std::filesystem::last_write_time(dir / "результат.jpg");
  // Equal times: the picture.
  std::filesystem::last_write_time(dir / "результат.mp4", t);
  fake.clear();
  bot->прислать_ещё_раз("100", "555");
  EXPECT_EQ(fake.calls("sendPhoto").size(), 1u);
  EXPECT_EQ(fake.calls("sendPhoto")[0].part("chat_id").bytes, "555");
  EXPECT_EQ(texts(), (std::vector<std::string>{"Отправляю то, что уже готово…", "Как получилось?"}));
  EXPECT_EQ(fake.calls("sendMessage")[1].json.at("reply_markup"), json::parse(gb::keyboard_review().dump()));

  // The newer video.
  std::filesystem::last_write_time(dir / "результат.mp4", t + 1s);
  fake.clear();
  fake.answer("sendVideo", BotApi::refusal(400, "no"));
  fake.answer("sendDocument", BotApi::refusal(400, "nope"));
  bot->прислать_ещё_раз("100", "555");
  EXPECT_EQ(fake.calls("sendPhoto").size(), 0u);
  ASSERT_EQ(texts().size(), 2u);
  EXPECT_EQ(texts()[1],
            "Телеграм опять не принял файл: телеграм ответил 400 Bad Request: no; файлом тоже не ушёл: телеграм "
            "ответил 400 Bad Request: nope. Работа по-прежнему сохранена — нажмите «Прислать ещё раз» чуть позже.");
  EXPECT_EQ(fake.calls("sendMessage")[1].json.at("reply_markup"), json::parse(gb::keyboard_resend().dump()));

  // An unreadable result.
  std::filesystem::remove(dir / "результат.mp4");
  std::filesystem::remove(dir / "результат.jpg");
  std::filesystem::create_directory(dir / "результат.jpg");
  fake.clear();
  bot->прислать_ещё_раз("100", "555");
  ASSERT_EQ(texts().size(), 1u);
  EXPECT_THAT(texts()[0], testing::StartsWith("Готовая работа не читается: "));
  EXPECT_THAT(texts()[0], Not(HasSubstr(state.path().string())));
}

TEST(GuestBotFolders, LastDirFor) {
  const std::filesystem::path base = "/s/последняя-правка";
  EXPECT_EQ(gb::last_dir(std::filesystem::path("/s")), base);
  EXPECT_EQ(gb::last_dir_for(base, ""), base / "неизвестный");
  EXPECT_EQ(gb::last_dir_for(base, "-100"), base / "_100");
  EXPECT_EQ(gb::last_dir_for(base, "../я!"), base / "_____");
  EXPECT_EQ(gb::last_dir_for(base, std::string(70, '7')), base / std::string(64, '7'));
}

TEST_F(GuestBot, KeepLastResultReplacesOneKindOnly) {
  gb::keep_last_result(setup.last_dir, "100", "one", "jpg");
  gb::keep_last_result(setup.last_dir, "100", "two", "mp4");
  gb::keep_last_result(setup.last_dir, "100", "three", "jpg");
  const auto dir = gb::last_dir_for(setup.last_dir, "100");
  EXPECT_EQ(testsupport::read_file(dir / "результат.jpg"), "three");
  EXPECT_EQ(testsupport::read_file(dir / "результат.mp4"), "two");
  // A folder that cannot be made is no failure.
  testsupport::write_file(state.path() / "file", "x");
  gb::keep_last_result(state.path() / "file", "100", "x", "jpg");
}

TEST(GuestBotGate, ASlotIsGivenBackOnce) {
  gb::Пропуск gate;
  gate.queue.running = 1;
  {
    gb::Место slot(gate);
    gb::Место moved(std::move(slot));
  }
  EXPECT_EQ(gate.queue.running, 0);
  { gb::Место extra(gate); }
  EXPECT_EQ(gate.queue.running, 0);
}

}  // namespace telegram_guestbot_test

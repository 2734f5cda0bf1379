// A hero casting run against the fake fal queue and a recording viewer: the
// start that finds, takes up or replaces a casting, the passes that draw,
// show and ask, answers between them, a correction that comes while a batch
// is drawn, and a viewer that refuses.
#include "zizada_vazuvora/casting/run.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "dedivu_duze/spending/fal.hpp"
#include "dedivu_duze/spending/spend.hpp"
#include "fakes/fal_queue.hpp"
#include "fakes/viewer.hpp"
#include "support/reel_reach.hpp"
#include "support/testsupport.hpp"
#include "support/thrown.hpp"
#include "zizada_vazuvora/casting/answer.hpp"
#include "zizada_vazuvora/casting/folder.hpp"
#include "zizada_vazuvora/scenario/world.hpp"
#include "zizada_vazuvora/shoot/tickets.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"

namespace casting_run_test {

using namespace zizada_vazuvora;
using namespace zizada_vazuvora::casting;
using namespace std::chrono_literals;
using common::json::Json;
using testing::HasSubstr;
using testing::MatchesRegex;
using testsupport::read_file;
using testsupport::thrown;
using testsupport::write_file;
using video::Error;
using Ряды = shoot::Ряды;

class CastingRun : public testsupport::ReelReachTest {
 protected:
  CastingRun() {
    среда.clock = &clock;
    world.add_character({"Mila", "a tall woman", "a green raincoat"});
  }

  // A casting of Mila started as the portrait command starts one; each start
  // a second after the one before.
  fs::path start(std::string_view about = "", bool заново = false, std::string_view name = "mila") {
    clock.advance(1s);
    return folder = начать(world, name, about, заново, clock);
  }
  bool pass() { return продолжить(folder, "k-1", world, viewer, среда); }
  Кастинг stored() const { return Кастинг::прочитать(folder); }
  // A press on a button of the question now out.
  Ответ press(std::string_view code) {
    const Кастинг к = stored();
    return ответ(root, shoot::кнопка(к.id, к.вопрос, code), clock);
  }
  // What the viewer was sent since the last look.
  std::vector<fakes::Viewer::Call> shown() {
    const auto all = viewer.calls();
    std::vector<fakes::Viewer::Call> out(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    return out;
  }
  fs::path file(const std::string& name) const { return folder / name; }
  std::string url(int request) const { return fmt::format("{}/files/req-{}.jpg", fake.endpoint(), request); }
  // The portrait question's rows: number buttons 1 to `w`, then the fixed ones.
  Ряды portrait_rows(std::size_t w) const {
    const Кастинг к = stored();
    auto b = [&](std::string_view code) { return shoot::кнопка(к.id, к.вопрос, code); };
    Ряды rows(1);
    for (std::size_t k = 1; k <= w; ++k) rows[0].emplace_back(shoot::клавиша(k), b(std::to_string(k)));
    rows.push_back({{"🔄 Ещё варианты", b("r")}, {"✏ Поправить", b("f")}});
    rows.push_back({{"✖ Отмена", b("x")}});
    return rows;
  }

  fakes::Viewer viewer;
  std::size_t seen = 0;
  common::ManualClock clock;
  fs::path root = dir / "data/миры";
  world::World world = world::World::open(root, "Сказки");
  fs::path folder;
};

TEST_F(CastingRun, FromTheStartToAnApprovedHero) {
  // An earlier approval, which a new one sets aside.
  const auto [image, link] = world.portrait("Mila");
  write_file(image, "прежний портрет");
  write_file(link, "https://v3.fal.media/old.jpg");

  start("", true);
  EXPECT_EQ(folder.parent_path(), кастинги(world.dir));
  EXPECT_THAT(folder.filename().string(), MatchesRegex("Mila-h[0-9a-f]{7}"));
  const std::string id = stored().id;

  EXPECT_FALSE(pass());
  auto calls = shown();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "картинки");
  EXPECT_EQ(calls[0].text, "«Mila» — варианты портрета");
  EXPECT_EQ(calls[0].files,
            (std::vector<fs::path>{file("портрет-1.jpg"), file("портрет-2.jpg"), file("портрет-3.jpg")}));
  EXPECT_EQ(calls[1].op, "спросить");
  EXPECT_EQ(calls[1].text,
            "Портрет героя «Mila» для мира «Сказки». Какой берём? По нему нарисую лист — его же с пяти сторон.");
  EXPECT_EQ(
      calls[1].rows,
      (Ряды{
          {{"1️⃣", "reel:" + id + ":1:1"}, {"2️⃣", "reel:" + id + ":1:2"}, {"3️⃣", "reel:" + id + ":1:3"}},
          {{"🔄 Ещё варианты", "reel:" + id + ":1:r"}, {"✏ Поправить", "reel:" + id + ":1:f"}},
          {{"✖ Отмена", "reel:" + id + ":1:x"}}}));
  Кастинг к = stored();
  EXPECT_EQ(к.пачка, 3u);
  EXPECT_TRUE(к.ждём);
  // The record holds the pictures: their paid requests are let go.
  for (int n = 1; n <= 3; ++n) EXPECT_FALSE(fs::exists(file(fmt::format("портрет-{}.запрос", n)))) << n;
  // A runner started again while the question is out does nothing.
  EXPECT_FALSE(pass());
  EXPECT_TRUE(shown().empty());

  EXPECT_EQ(press("2"), (Ответ{"Беру вариант 2. Рисую лист героя", std::nullopt, folder}));
  EXPECT_FALSE(pass());
  calls = shown();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].text, "«Mila» — лист героя");
  EXPECT_EQ(calls[0].files, (std::vector<fs::path>{file("лист-1.jpg")}));
  EXPECT_EQ(
      calls[1].text,
      "Лист героя: тот же человек с пяти сторон. Утверждаем? Портрет и лист лягут в мир, и все съёмки будут брать "
      "героя по ним.");
  EXPECT_EQ(calls[1].rows,
            (Ряды{{{"✓ Утвердить героя", "reel:" + id + ":2:ok"}},
                  {{"🔄 Другой лист", "reel:" + id + ":2:r"}, {"↩ Другой портрет", "reel:" + id + ":2:b"}},
                  {{"✖ Отмена", "reel:" + id + ":2:x"}}}));
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3]["image_urls"], Json::array({url(2)}));

  EXPECT_EQ(press("ok").dir, std::nullopt);
  EXPECT_EQ(read_file(image), fakes::FalQueue::jpeg());
  EXPECT_EQ(read_file(link), url(2));
  EXPECT_EQ(read_file(world.sheet("Mila").image), fakes::FalQueue::jpeg());
  EXPECT_EQ(read_file(world.sheet("Mila").link), url(4));
  const auto old = common::files::entries(world.dir / "персонажи/старое");
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old[0].filename(), std::to_string(shoot::сейчас(clock)));
  EXPECT_EQ(read_file(old[0] / "Mila.jpg"), "прежний портрет");
  EXPECT_EQ(stored().шаг, Шаг::Утверждён);
  EXPECT_TRUE(pass());
  EXPECT_TRUE(shown().empty());
  EXPECT_EQ(press("r").show, "Этот кастинг уже закончен");
}

// A casting's run books, before it draws, what a run that ended with its
// request out left behind.
TEST_F(CastingRun, APassBooksWhatAnEndedRunLeftBeforeItDraws) {
  namespace fal = dedivu_duze::fal;
  namespace spend = dedivu_duze::spend;
  start();
  const fal::Pending left{"m/portrait", spend::Source::Images, "портрет", 0.04, 1000};
  write_file(fal::tickets_dir(state) / "1000-7-0.отправка", fal::to_text(left));
  EXPECT_FALSE(pass());
  const auto lines = spend::since(spend::path(state), 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], (spend::Entry{1000, spend::Source::Images, "fal", "m/portrait", 0.04, "портрет",
                                    spend::State::Unknown, std::nullopt}));
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(lines[i].request) << i;  // the portraits' own
  EXPECT_FALSE(fs::exists(fal::tickets_dir(state) / "1000-7-0.отправка"));
}

// `ждём` is saved before the question goes out: a runner stopped on the way
// leaves a casting that waits on buttons the owner may not have. The next
// pass shows and asks again under the same number, drawing nothing, unless
// the marker says that this very question of this casting went out whole.
TEST_F(CastingRun, AQuestionLeftHalfSentIsAskedAgainUnderItsNumber) {
  start();
  EXPECT_FALSE(pass());
  const auto first = shown();
  ASSERT_EQ(first.size(), 2u);
  const std::string id = stored().id;
  const std::size_t paid = fake.posts();
  const fs::path marker = file(std::string(zizada_vazuvora::casting::layout::kВопросУшёл));
  EXPECT_EQ(read_file(marker), id + ":1");

  struct Case {
    const char* what;
    std::optional<std::string> marker;
    bool again;
  };
  const std::vector<Case> cases = {
      {"no marker", std::nullopt, true},
      {"another casting's marker of the same number", "h0000000:1", true},
      {"the marker of the question before", id + ":0", true},
      {"the marker of this question", id + ":1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(marker, ec);
    if (c.marker) write_file(marker, *c.marker);
    const Кастинг before = stored();
    EXPECT_FALSE(pass());
    if (c.again) {
      EXPECT_EQ(shown(), first);
      EXPECT_EQ(read_file(marker), id + ":1");
    } else {
      EXPECT_TRUE(shown().empty());
    }
    EXPECT_EQ(stored(), before);
  }
  EXPECT_EQ(fake.posts(), paid);
  // A button of the first sending is as good as one of the second.
  EXPECT_EQ(ответ(root, first[1].rows.at(0).at(0).second, clock).show, "Беру вариант 1. Рисую лист героя");
}

// The owner asks for more variants while the question goes out, twice: the
// run that sent it draws each new batch itself under a spending task of its
// own, since the runner each press started may have given up waiting for
// the lock, and ends once a question stays unanswered.
TEST_F(CastingRun, AnswersWhileTheQuestionGoesOutAreDrawnByTheSameRun) {
  start();
  int presses = 2;
  std::function<void()> answer = [&] {
    EXPECT_EQ(press("r"), (Ответ{"Рисую ещё варианты портрета", std::nullopt, folder}));
    if (--presses > 0) viewer.during("спросить", answer);
  };
  viewer.during("спросить", answer);
  EXPECT_FALSE(pass());
  EXPECT_EQ(presses, 0);
  EXPECT_EQ(viewer.ops(),
            (std::vector<std::string>{"картинки", "спросить", "картинки", "спросить", "картинки", "спросить"}));
  EXPECT_EQ(fake.posts(), 9u);
  const Кастинг к = stored();
  EXPECT_TRUE(к.ждём);
  EXPECT_EQ(к.вопрос, 3u);
  EXPECT_EQ(к.варианты.size(), 9u);
  EXPECT_EQ(viewer.calls().back().rows, portrait_rows(3));

  // The runner of the last press then finds the question asked.
  shown();
  EXPECT_FALSE(pass());
  EXPECT_TRUE(shown().empty());
  EXPECT_EQ(fake.posts(), 9u);
}

TEST_F(CastingRun, StartFindsTakesUpOrReplaces) {
  world.add_character({"Мила", "a small girl", ""});
  EXPECT_EQ(thrown([&] { start("", false, "мила"); }),
            "сценарий не годится: — героя «мила» нет в мире: заведи карточку (virezov world character) — портрет "
            "рисуется по ней");
  EXPECT_FALSE(fs::exists(кастинги(world.dir)));

  const fs::path first = start(" рыжая ");
  Кастинг к = stored();
  EXPECT_EQ(к.герой, "Mila");
  EXPECT_EQ(к.мир, "Сказки");
  EXPECT_EQ(к.about, "рыжая");
  EXPECT_EQ(к.шаг, Шаг::Портрет);
  EXPECT_EQ(к.начато, static_cast<std::int64_t>(shoot::сейчас(clock)));
  // Waiting for an answer, it is taken up and asks again.
  к.ждём = true;
  к.вопрос = 3;
  к.записать(first);
  EXPECT_EQ(start("рыжая"), first);
  к.ждём = false;
  EXPECT_EQ(stored(), к);

  const fs::path second = start("с веснушками");
  EXPECT_NE(second, first);
  EXPECT_EQ(Кастинг::прочитать(first).шаг, Шаг::Отменён);
  EXPECT_NE(stored().id, к.id);
  EXPECT_EQ(stored().about, "с веснушками");
  EXPECT_EQ(все(world).size(), 2u);
}

TEST_F(CastingRun, AnApprovedHeroIsCastAgainOnlyWhenAskedTo) {
  const auto [image, link] = world.portrait("Mila");
  write_file(image, "утверждённый");
  write_file(link, "https://v3.fal.media/ok.jpg");
  EXPECT_EQ(thrown([&] { start(); }),
            "у героя «Mila» уже есть утверждённый портрет. Перерисовать его можно только по прямой просьбе человека: "
            "virezov world portrait … --заново");
  EXPECT_FALSE(fs::exists(кастинги(world.dir)));

  start("", true);
  EXPECT_FALSE(pass());
  EXPECT_EQ(press("1").dir, folder);
  EXPECT_FALSE(pass());
  EXPECT_EQ(read_file(image), "утверждённый");
  EXPECT_EQ(read_file(link), "https://v3.fal.media/ok.jpg");
  EXPECT_FALSE(fs::exists(world.dir / "персонажи/старое"));
}

TEST_F(CastingRun, TheButtonsStandForTheLastBatch) {
  // The second variant's picture cannot be fetched.
  fake.result("req-2", {{200, R"({"images":[{"url":")" + fake.endpoint() + R"(/files/нет.png"}]})"}});
  start();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(pass());
  EXPECT_THAT(testing::internal::GetCapturedStdout(), MatchesRegex("портрет, вариант 2, не вышел: [^\n]*\n"));
  EXPECT_EQ(stored().пачка, 2u);
  auto calls = shown();
  EXPECT_EQ(calls.at(0).files, (std::vector<fs::path>{file("портрет-1.jpg"), file("портрет-3.jpg")}));
  EXPECT_EQ(calls.at(1).rows, portrait_rows(2));
  EXPECT_EQ(press("3").show, "Такого варианта нет");
  EXPECT_TRUE(stored().ждём);

  EXPECT_EQ(press("r").dir, folder);
  EXPECT_FALSE(pass());
  calls = shown();
  EXPECT_EQ(calls.at(0).files,
            (std::vector<fs::path>{file("портрет-4.jpg"), file("портрет-5.jpg"), file("портрет-6.jpg")}));
  EXPECT_EQ(calls.at(1).rows, portrait_rows(3));
  EXPECT_EQ(stored().варианты.size(), 5u);
  EXPECT_EQ(press("1").show, "Беру вариант 1. Рисую лист героя");
  EXPECT_EQ(stored().выбран->файл, file("портрет-4.jpg"));
}

TEST_F(CastingRun, BackToThePortraitsAndANewSheet) {
  start();
  pass();
  press("1");
  pass();
  EXPECT_EQ(press("b").show, "Пришлю варианты портрета ещё раз");
  shown();
  EXPECT_FALSE(pass());
  // The same batch again, nothing drawn, under a new question.
  auto calls = shown();
  EXPECT_EQ(calls.at(0).files,
            (std::vector<fs::path>{file("портрет-1.jpg"), file("портрет-2.jpg"), file("портрет-3.jpg")}));
  EXPECT_EQ(calls.at(1).rows, portrait_rows(3));
  EXPECT_EQ(stored().вопрос, 3u);
  EXPECT_EQ(fake.posts(), 4u);

  EXPECT_EQ(press("3").dir, folder);
  EXPECT_TRUE(stored().листы.empty());
  EXPECT_FALSE(pass());
  EXPECT_EQ(shown().at(0).files, (std::vector<fs::path>{file("лист-1.jpg")}));
  EXPECT_EQ(stored().листы.size(), 1u);
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[4]["image_urls"], Json::array({url(3)}));
}

TEST_F(CastingRun, AViewerThatRefuses) {
  struct Case {
    const char* op;
    std::uint32_t asked;  // the question number the refused pass leaves
  };
  for (const Case& c : {Case{"картинки", 0}, Case{"спросить", 1}}) {
    SCOPED_TRACE(c.op);
    start(c.op);
    viewer.refuse(c.op, "чат недоступен");
    try {
      pass();
      ADD_FAILURE() << "delivered";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::NotDelivered);
      EXPECT_STREQ(e.what(), "не доставлено: чат недоступен");
    }
    Кастинг к = stored();
    EXPECT_EQ(к.варианты.size(), 3u);
    EXPECT_EQ(к.вопрос, c.asked);
    EXPECT_FALSE(к.ждём);
    EXPECT_EQ(press("1").show, "Рисую — пришлю, как будет готово");

    // The next pass shows the same pictures and asks with the next number.
    viewer.accept(c.op);
    const std::size_t posts = fake.posts();
    shown();
    EXPECT_FALSE(pass());
    EXPECT_EQ(fake.posts(), posts);
    EXPECT_EQ(stored().вопрос, c.asked + 1);
    EXPECT_EQ(shown().at(1).rows, portrait_rows(3));
  }
}

TEST_F(CastingRun, NothingIsDrawnWithoutAKeyOrACard) {
  start();
  EXPECT_EQ(thrown([&] { продолжить(folder, " ", world, viewer, среда); }), "ключ fal не задан — генерировать нечем");
  EXPECT_FALSE(fs::exists(file(".рисуется")));
  fs::remove(world.dir / "персонажи/Mila.json");
  const std::string bytes = read_file(file("кастинг.json"));
  EXPECT_EQ(thrown([&] { pass(); }), "карточки героя «Mila» больше нет в мире");
  EXPECT_EQ(read_file(file("кастинг.json")), bytes);
  EXPECT_EQ(fake.posts(), 0u);
  EXPECT_TRUE(viewer.calls().empty());
}

TEST_F(CastingRun, ACorrectionWhileABatchIsDrawnIsKept) {
  // The first batch, and a batch asked for again with "r".
  for (const bool again : {false, true}) {
    SCOPED_TRACE(again ? "more variants" : "the first batch");
    start(again ? "again" : "");
    if (again) {
      pass();
      press("r");
    }
    const std::size_t before = stored().варианты.size();
    shown();
    const std::uint64_t arrivals = fake.arrivals();
    fake.shut();
    auto drawing = std::async(std::launch::async, [&] { return pass(); });
    ASSERT_TRUE(fake.arrived(arrivals + 1));
    EXPECT_EQ(поправка(root, stored().id, "older, grey hair", clock),
              (Ответ{"Перерисовываю портрет «Mila» с поправкой", std::nullopt, folder}));
    fake.open();
    // The pass that held the lock draws the corrected batch itself, since
    // the correction's runner may have given up waiting for it, and asks.
    EXPECT_FALSE(drawing.get());
    const auto sent = bodies();
    ASSERT_GE(sent.size(), 3u);
    for (std::size_t i = sent.size() - 3; i < sent.size(); ++i)
      EXPECT_THAT(sent[i]["prompt"].get<std::string>(),
                  HasSubstr("Director's correction, follow it exactly: older, grey hair."));
    EXPECT_EQ(shown().at(1).rows, portrait_rows(3));
    Кастинг к = stored();
    EXPECT_EQ(к.поправка, "older, grey hair");
    EXPECT_FALSE(к.ещё);
    EXPECT_TRUE(к.ждём);
    EXPECT_EQ(к.варианты.size(), before + 6);

    // The correction's own runner then finds the question asked.
    const std::uint64_t drawn = fake.arrivals();
    EXPECT_FALSE(pass());
    EXPECT_EQ(fake.arrivals(), drawn);
    EXPECT_TRUE(shown().empty());
  }
}

}  // namespace casting_run_test

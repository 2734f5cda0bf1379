// Portrait batches and sheets drawn on the fake fal queue: what is sent, how
// variants are numbered, what a failure leaves, and a run that is cut short
// after paying.
#include "zizada_vazuvora/casting/pictures.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "dedivu_duze/spending/spend.hpp"
#include "fakes/fal_queue.hpp"
#include "support/reel_reach.hpp"
#include "support/testsupport.hpp"
#include "support/thrown.hpp"
#include "zizada_vazuvora/scenario/world.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"

namespace casting_pictures_test {

using namespace zizada_vazuvora;
using namespace zizada_vazuvora::casting;
using common::json::Json;
using testing::HasSubstr;
using testsupport::read_file;
using testsupport::thrown;
using testsupport::write_file;

// The test's own copy of the studio text that ends every portrait prompt; a change to the text in
// pictures.cpp must be mirrored here.
constexpr std::string_view kStudio =
    " Full body, standing straight, facing the camera, arms relaxed. Plain light grey studio background, soft even "
    "studio light, photorealistic, sharp focus, 50mm lens. No text, no logos, no props.";

TEST(CastingPrompt, Portrait) {
  // The padding checks trimming: name and appearance are trimmed before the period, and a wardrobe
  // of only a blank and a tab adds no "Wearing" sentence.
  script::Character card{" Mila ", "a tall woman of thirty, dark hair ", " \t"};
  Кастинг к;
  EXPECT_EQ(portrait_prompt(card, к),
            "Character reference photo of Mila: a tall woman of thirty, dark hair." + std::string(kStudio));
  card.wardrobe = "a green raincoat ";
  к.about = " рыжая, с веснушками";
  к.поправка = "older, grey hair";
  // The order is fixed: wardrobe, then `about` as an override, then the correction, then the
  // studio text.
  EXPECT_EQ(portrait_prompt(card, к),
            "Character reference photo of Mila: a tall woman of thirty, dark hair. Wearing a green raincoat. Most "
            "important, this overrides the description above: рыжая, с веснушками. Director's correction, follow it "
            "exactly: older, grey hair." +
                std::string(kStudio));
  // A blank correction adds nothing.
  к.about.clear();
  к.поправка = "  ";
  EXPECT_EQ(portrait_prompt(card, к),
            "Character reference photo of Mila: a tall woman of thirty, dark hair. Wearing a green raincoat." +
                std::string(kStudio));
}

// One card, Mila, in the world "Сказки", and a casting folder named by `папка` from that hero and
// id, created before each test.
class CastingPictures : public testsupport::ReelReachTest {
 protected:
  CastingPictures() {
    world.add_character({"Mila", "a tall woman", "a green raincoat"});
    к.id = "h1a2b3c4";
    к.мир = "Сказки";
    к.герой = "Mila";
    fs::create_directories(folder);
  }

  fs::path file(const std::string& name) const { return folder / name; }
  // Variants kept by an earlier pass, their pictures on disk.
  void kept(std::initializer_list<int> numbers) {
    for (int n : numbers) {
      const fs::path f = file(fmt::format("портрет-{}.jpg", n));
      write_file(f, fmt::format("старый {}", n));
      к.варианты.push_back({f, fmt::format("https://v3.fal.media/{}.jpg", n)});
    }
  }
  std::vector<Картинка> draw(std::size_t batch = 3) { return портреты(среда, "k-1", world, к, folder, batch); }
  // The picture the fake returns for its request number `request`, as the tests expect it saved
  // under `name`.
  Картинка picture(int request, const std::string& name) const {
    return {file(name), fmt::format("{}/files/req-{}.jpg", fake.endpoint(), request)};
  }

  world::World world = world::World::open(dir / "data/миры", "Сказки");
  Кастинг к;
  fs::path folder = папка(world.dir, "Mila", "h1a2b3c4");
};

// With 1–3 kept, the next batch is 4–6: the floor is the count, 3, and the highest number is also
// 3, plus one; stdout stays empty because nothing fails and no ticket is taken up.
TEST_F(CastingPictures, ABatchIsSubmittedWholeBeforeAnyWait) {
  kept({1, 2, 3});
  testing::internal::CaptureStdout();
  const auto got = draw();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  EXPECT_EQ(got, (std::vector<Картинка>{picture(1, "портрет-4.jpg"), picture(2, "портрет-5.jpg"),
                                        picture(3, "портрет-6.jpg")}));
  for (int n = 4; n <= 6; ++n) {
    EXPECT_EQ(read_file(file(fmt::format("портрет-{}.jpg", n))), fakes::FalQueue::jpeg());
    // Paid and fetched, but not yet recorded by the casting's save.
    EXPECT_TRUE(fs::exists(file(fmt::format("портрет-{}.запрос", n))));
  }
  const auto calls = fake.calls();
  ASSERT_GE(calls.size(), 4u);
  // The first three calls are all submissions, so no poll or download comes before the whole batch
  // is out.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].method, "POST");
    EXPECT_EQ(calls[i].path, "/fal-ai/nano-banana-pro");
    EXPECT_EQ(calls[i].authorization, "Key k-1");
    EXPECT_EQ(Json::parse(calls[i].body), (Json{{"prompt", portrait_prompt(*world.character("Mila"), к)},
                                                {"num_images", 1},
                                                {"aspect_ratio", "2:3"},
                                                {"resolution", "2K"},
                                                {"output_format", "jpeg"}}));
  }
  EXPECT_EQ(posted().size(), 3u);
  // The ledger names each variant and its price.
  const std::string ledger = read_file(dedivu_duze::spend::path(state));
  for (int n = 4; n <= 6; ++n) EXPECT_THAT(ledger, HasSubstr(fmt::format("портрет героя «Mila», вариант {}", n)));
  EXPECT_THAT(ledger, HasSubstr("0.15"));
}

// With 1 and 3 kept, the count gives 2 but the highest number gives 3, so the batch starts at 4;
// number 2 is never reused and портрет-3.jpg keeps its old content.
TEST_F(CastingPictures, AFailedVariantNeverLetsANewBatchOverwriteAKeptOne) {
  kept({1, 3});
  draw();
  EXPECT_EQ(read_file(file("портрет-3.jpg")), "старый 3");
  for (int n = 4; n <= 6; ++n) EXPECT_TRUE(fs::exists(file(fmt::format("портрет-{}.jpg", n)))) << n;
  EXPECT_FALSE(fs::exists(file("портрет-2.jpg")));
}

// The download of the second result fails with 404, so only variant 2 is printed and dropped; 1
// and 3 are still returned in order.
TEST_F(CastingPictures, OneVariantFailing) {
  // The second result names a file the queue does not have.
  fake.result("req-2", {{200, R"({"images":[{"url":")" + fake.endpoint() + R"(/files/нет.png"}]})"}});
  testing::internal::CaptureStdout();
  const auto got = draw();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(got, (std::vector<Картинка>{picture(1, "портрет-1.jpg"), picture(3, "портрет-3.jpg")}));
  EXPECT_THAT(out, testing::MatchesRegex("портрет, вариант 2, не вышел: сеть: [^\n]*404[^\n]*\n"));
  EXPECT_FALSE(fs::exists(file("портрет-2.jpg")));
}

// A portrait paid for whose download failed while the rest of its batch came
// is taken up, unpaid, by the next batch and returned with it.
TEST_F(CastingPictures, APortraitWhoseDownloadFailedJoinsTheNextBatch) {
  // Request 2 is paid, but its file is missing on the first pass; its ticket stays open under
  // number 2.
  const std::string late = fake.endpoint() + "/files/late.png";  // not there yet
  fake.result("req-2", {{200, R"({"images":[{"url":")" + late + R"("}]})"}});
  testing::internal::CaptureStdout();
  к.варианты = draw();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(к.варианты, (std::vector<Картинка>{picture(1, "портрет-1.jpg"), picture(3, "портрет-3.jpg")}));

  fake.file("late.png", fakes::FalQueue::jpeg());
  testing::internal::CaptureStdout();
  // Number 2 is below the new batch, which starts at 4 since 1 and 3 are kept, and it is not among
  // the kept variants, so it is taken up unpaid: six posts in all, three per batch.
  const auto got = draw();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "портрет героя «Mila», вариант 2: досматриваю оплаченный запрос req-2\n");
  EXPECT_EQ(posted().size(), 6u);
  // The variants are sorted by number, so the taken-up 2 comes before the new 4–6.
  EXPECT_EQ(got, (std::vector<Картинка>{{file("портрет-2.jpg"), late},
                                        picture(4, "портрет-4.jpg"),
                                        picture(5, "портрет-5.jpg"),
                                        picture(6, "портрет-6.jpg")}));
  EXPECT_EQ(read_file(file("портрет-2.jpg")), fakes::FalQueue::jpeg());
}

// All three submissions are refused with statuses 401–403; the thrown error is variant 1's, and
// each failure is also printed.
TEST_F(CastingPictures, EveryVariantRefused) {
  for (int i = 1; i <= 3; ++i) fake.submission({400 + i, fmt::format(R"({{"detail":"отказ {}"}})", i)});
  testing::internal::CaptureStdout();
  const auto error = thrown([&] { draw(); });
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(error, R"(fal ответил 401: {"detail":"отказ 1"})");
  EXPECT_EQ(out,
            "портрет, вариант 1, не вышел: fal ответил 401: {\"detail\":\"отказ 1\"}\n"
            "портрет, вариант 2, не вышел: fal ответил 402: {\"detail\":\"отказ 2\"}\n"
            "портрет, вариант 3, не вышел: fal ответил 403: {\"detail\":\"отказ 3\"}\n");
  // A refused submission leaves no ticket, so nothing here would be taken up later.
  for (int n = 1; n <= 3; ++n) EXPECT_FALSE(fs::exists(file(fmt::format("портрет-{}.запрос", n))));
}

// Every status poll first gets 503, so the first pass throws after paying, while the tickets for
// 4–6 remain.
TEST_F(CastingPictures, ARunCutShortAfterPayingIsTakenUpWithoutPayingAgain) {
  kept({1, 2, 3});
  // The queue cannot be polled the first time: the wait ends, the requests
  // stay paid and pending.
  for (int i = 1; i <= 3; ++i)
    fake.status(fmt::format("req-{}", i), {{503, "занято"}, {200, R"({"status":"COMPLETED"})"}});
  testing::internal::CaptureStdout();
  EXPECT_TRUE(thrown([&] { draw(); }));
  testing::internal::GetCapturedStdout();
  for (int n = 4; n <= 6; ++n) EXPECT_TRUE(fs::exists(file(fmt::format("портрет-{}.запрос", n)))) << n;
  EXPECT_EQ(posted().size(), 3u);

  testing::internal::CaptureStdout();
  // The kept variants are unchanged, so the batch is again 4–6; those numbers are skipped by the
  // take-up loop, and their submissions meet the existing tickets, so no new post is made.
  const auto got = draw();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(posted().size(), 3u);
  EXPECT_EQ(got, (std::vector<Картинка>{picture(1, "портрет-4.jpg"), picture(2, "портрет-5.jpg"),
                                        picture(3, "портрет-6.jpg")}));
  EXPECT_EQ(out,
            "портрет героя «Mila», вариант 4: досматриваю оплаченный запрос req-1\n"
            "портрет героя «Mila», вариант 5: досматриваю оплаченный запрос req-2\n"
            "портрет героя «Mila», вариант 6: досматриваю оплаченный запрос req-3\n");
  for (int n = 4; n <= 6; ++n) EXPECT_TRUE(fs::exists(file(fmt::format("портрет-{}.запрос", n)))) << n;
}

// The card is looked up on each draw: a missing hero throws before any post.
TEST_F(CastingPictures, TheCardIsLookedUpAtDrawingTime) {
  к.герой = "Nobody";
  EXPECT_EQ(thrown([&] { draw(); }), "карточки героя «Nobody» больше нет в мире");
  EXPECT_EQ(posted().size(), 0u);
  // A card found without regard to ASCII case is the one drawn.
  к.герой = "MILA";
  EXPECT_EQ(draw(1).size(), 1u);
  // The prompt uses the card's own name, Mila, not the casting's spelling, MILA.
  EXPECT_THAT(posted().at(0).body, HasSubstr("Character reference photo of Mila: a tall woman."));
}

// Without a choice nothing is posted; with none kept the sheet is number 1, overwriting a previous
// choice's лист-1.jpg, and with two kept it is number 3; both posts carry the chosen portrait's
// URL and 16:9.
TEST_F(CastingPictures, Sheets) {
  EXPECT_EQ(thrown([&] { лист(среда, "k-1", к, folder); }), "портрет не выбран");
  EXPECT_EQ(posted().size(), 0u);

  к.выбран = Картинка{file("портрет-2.jpg"), "https://v3.fal.media/2.jpg"};
  write_file(file("лист-1.jpg"), "лист прежнего выбора");
  EXPECT_EQ(лист(среда, "k-1", к, folder), picture(1, "лист-1.jpg"));
  EXPECT_EQ(read_file(file("лист-1.jpg")), fakes::FalQueue::jpeg());

  к.листы = {picture(1, "лист-1.jpg"), picture(1, "лист-2.jpg")};
  EXPECT_EQ(лист(среда, "k-1", к, folder), picture(2, "лист-3.jpg"));

  const auto sent = posted();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& c : sent) {
    EXPECT_EQ(c.path, "/fal-ai/nano-banana-pro/edit");
    EXPECT_EQ(Json::parse(c.body), (Json{{"prompt", std::string(sheet_prompt())},
                                         {"image_urls", {"https://v3.fal.media/2.jpg"}},
                                         {"num_images", 1},
                                         {"aspect_ratio", "16:9"},
                                         {"resolution", "2K"},
                                         {"output_format", "jpeg"}}));
  }
  EXPECT_THAT(read_file(dedivu_duze::spend::path(state)), HasSubstr("лист героя «Mila»"));
}

// A result without images fails the fetch; that error is rethrown as given, and no sheet file is
// written.
TEST_F(CastingPictures, ASheetThatFailsIsReturnedAsItIs) {
  к.выбран = Картинка{file("портрет-1.jpg"), "https://v3.fal.media/1.jpg"};
  fake.result("req-1", {{200, R"({"detail":"blocked"})"}});
  EXPECT_EQ(thrown([&] { лист(среда, "k-1", к, folder); }), "fal ответил 200: \"blocked\"");
  EXPECT_FALSE(fs::exists(file("лист-1.jpg")));
}

}  // namespace casting_pictures_test

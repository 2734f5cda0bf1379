// A batch fetched side by side from the fake fal queue: outcomes in batch
// order whatever finishes first, each failure in its own slot.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "fakes/fal_queue.hpp"
#include "support/reel_reach.hpp"
#include "support/testsupport.hpp"
#include "zizada_vazuvora/shoot/fetch.hpp"
#include "zizada_vazuvora/shoot/tickets.hpp"
#include "zizada_vazuvora/shoot/video/reel.hpp"

namespace shoot_fetch_test {

using namespace zizada_vazuvora;
using namespace testsupport;
using common::json::Json;

class Fetch : public testsupport::ReelReachTest {
 protected:
  // Submits one request per prompt on this thread, as a runner does.
  std::vector<shoot::Заказ> submit(const std::string& model, const std::vector<std::string>& prompts,
                                   const std::string& ext) {
    std::vector<shoot::Заказ> batch;
    for (std::size_t i = 0; i < prompts.size(); ++i) {
      const fs::path stem = shoot / fmt::format("{:02}", i + 1);
      fs::path file = stem;
      file += ".запрос";
      auto t = shoot::поставить(среда.fal, "k-1", model, Json{{"prompt", prompts[i]}}, "кадр", std::nullopt, file);
      fs::path target = stem;
      target += ext;
      batch.push_back({t, file, target});
    }
    return batch;
  }

  fs::path shoot = dir / "data/video/кот/дубли";
};

TEST_F(Fetch, OutcomesComeInBatchOrder) {
  const video::Models models;
  // The first request finishes last; the second is refused by the model;
  // the fourth names an address that is never fetched.
  fake.status("req-1", {{200, R"({"status":"IN_PROGRESS"})"},
                        {200, R"({"status":"IN_PROGRESS"})"},
                        {200, R"({"status":"IN_PROGRESS"})"},
                        {200, R"({"status":"COMPLETED"})"}});
  fake.result("req-2", {{200, R"({"detail":"blocked"})"}});
  fake.result("req-4", {{200, R"({"video":{"url":"file:///etc/hostname"}})"}});
  auto batch = submit(models.image_to_video, {"a", "b", "c", "d", "e"}, ".mp4");
  auto got = shoot::получить(среда, "k-1", batch);

  ASSERT_EQ(got.size(), 5u);
  for (std::size_t i : {0u, 2u, 4u}) {
    ASSERT_TRUE(got[i].ok()) << i << ": " << got[i].error->what();
    EXPECT_EQ(got[i].url, fake.endpoint() + fmt::format("/files/req-{}.mp4", i + 1));
    EXPECT_EQ(read_file(batch[i].target), fakes::FalQueue::mp4());
  }
  ASSERT_FALSE(got[1].ok());
  EXPECT_EQ(got[1].error->kind(), video::Error::Kind::Fal);
  EXPECT_EQ(got[1].error->what(), std::string("fal ответил 200: \"blocked\""));
  ASSERT_FALSE(got[3].ok());
  EXPECT_EQ(got[3].error->kind(), video::Error::Kind::Net);
  EXPECT_EQ(got[3].url, "file:///etc/hostname");
  EXPECT_FALSE(fs::exists(batch[1].target));
  EXPECT_FALSE(fs::exists(batch[3].target));
  // Only the refused request's ticket goes: every other one is paid and stays
  // until the caller's saved state records its result.
  for (std::size_t i = 0; i < batch.size(); ++i)
    EXPECT_EQ(fs::exists(batch[i].ticket_file), i != 1) << batch[i].ticket_file;
  EXPECT_EQ(fake.posts(), 5u);
}

// A result naming another listener of this machine gets that listener no
// request: its answer is never taken for the clip.
TEST_F(Fetch, AResultOnAnotherLocalListenerIsNeverFetched) {
  fakes::FalQueue other;
  other.file("clip.mp4", fakes::FalQueue::mp4());
  const std::string away = other.endpoint() + "/files/clip.mp4";
  fake.result("req-1", {{200, Json{{"video", {{"url", away}}}}.dump()}});
  auto batch = submit(video::Models{}.image_to_video, {"a", "b"}, ".mp4");
  auto got = shoot::получить(среда, "k-1", batch);
  ASSERT_EQ(got.size(), 2u);
  ASSERT_FALSE(got[0].ok());
  EXPECT_EQ(got[0].error->kind(), video::Error::Kind::Net);
  EXPECT_EQ(got[0].url, away);
  EXPECT_FALSE(fs::exists(batch[0].target));
  ASSERT_TRUE(got[1].ok()) << got[1].error->what();
  EXPECT_TRUE(other.calls().empty());
}

TEST_F(Fetch, OneAtATimeAndNothingToFetch) {
  EXPECT_TRUE(shoot::получить(среда, "k-1", {}).empty());
  auto batch = submit(video::Models{}.text_to_image, {"a", "b"}, ".jpg");
  auto got = shoot::получить(среда, "k-1", batch, 1);
  ASSERT_EQ(got.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(got[i].ok()) << got[i].error->what();
    EXPECT_EQ(read_file(batch[i].target), fakes::FalQueue::jpeg());
  }
}

}  // namespace shoot_fetch_test

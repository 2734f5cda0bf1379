/*
 * Tests the request shaping table by table. For every footage family it checks the fields produced
 * for 5 s and "720p", and how seeds are masked, replaced or left out. It also checks how lengths
 * and qualities round to the nearest allowed value, including ties, missing digits and overflow,
 * and which edit models take several pictures.
 */
#include "dedivu_duze/workshop/shaping.hpp"

#include <gtest/gtest.h>

#include "dedivu_duze/spending/models.hpp"

namespace workshop_shaping_test {

namespace models = dedivu_duze::models;
using common::json::Json;

// Options for 5 seconds and "720p" with the start picture "P", for every
// footage candidate of the catalogue and an identifier of no family; a seed
// of 4294967295 goes in as 2147483647 where the family takes one.
TEST(Shaping, VideoOptionsPerFamily) {
  // `fields` is the whole expected object, so an extra key such as an unwanted "duration" fails
  // the comparison.
  struct Case {
    const char* model;
    Json fields;
    bool seed;
  };
  // Worked rows: hailuo allows 6 or 10, so 5 s becomes "6"; wan v2.7 sends no length; the unknown
  // identifier falls to the last family, keeping 5 as text and sending no resolution.
  const Case cases[] = {
      {"fal-ai/pixverse/v6/image-to-video", {{"image_url", "P"}, {"duration", 5}, {"resolution", "720p"}}, true},
      {"alibaba/wan-3.0/image-to-video", {{"start_image_url", "P"}, {"duration", 5}, {"resolution", "720p"}}, true},
      {"fal-ai/wan/v2.7/image-to-video", {{"image_url", "P"}, {"resolution", "720p"}}, true},
      {"fal-ai/minimax/hailuo-02/standard/image-to-video",
       {{"image_url", "P"}, {"duration", "6"}, {"resolution", "768P"}},
       false},
      {"fal-ai/veo3.1/fast/image-to-video",
       {{"image_url", "P"}, {"duration", "6s"}, {"resolution", "720p"}, {"generate_audio", false}},
       false},
      {"minimax/h3-max/image-to-video",
       {{"image_url", "P"}, {"resolution", "768P"}, {"prompt_expansion_mode", "disabled"}},
       true},
      {"fal-ai/kling-video/v3/pro/image-to-video",
       {{"start_image_url", "P"}, {"duration", "5"}, {"generate_audio", false}},
       false},
      {"fal-ai/kling-video/v2.1/standard/image-to-video", {{"image_url", "P"}, {"duration", "5"}}, false},
      {"bytedance/seedance-2.0/mini/image-to-video",
       {{"image_url", "P"}, {"duration", "5"}, {"resolution", "720p"}},
       true},
      {"some/other-model", {{"image_url", "P"}, {"duration", "5"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(models::видео_параметры(c.model, "P", 5, "720p"), c.fields);
    // A seed of 7 is already present. The check therefore shows replacement where the family takes
    // seeds and untouched input otherwise; "prompt" must survive either way.
    Json input = {{"prompt", "x"}, {"seed", 7}};
    models::с_семенем(c.model, input, 4294967295u);
    EXPECT_EQ(input["seed"], c.seed ? 2147483647 : 7);
    EXPECT_EQ(input["prompt"], "x");
    // An empty input shows that the seed key is created only where the family takes one.
    Json fresh = Json::object();
    models::с_семенем(c.model, fresh, 12);
    EXPECT_EQ(fresh.contains("seed"), c.seed);
  }
}

TEST(Shaping, NearestLengthAndQuality) {
  struct Case {
    const char* model;
    std::uint32_t seconds;
    const char* quality;
    Json duration;  // null: none sent
    Json resolution;
  };
  // More worked values: pixverse at 7 s picks 8 (1 away against 2) and at 6 s picks 5; hailuo at 8
  // s ties 6 and 10 and keeps 6; "600P" is 88 from 512 and 168 from 768.
  const Case cases[] = {
      {"fal-ai/veo3.1/fast/image-to-video", 5, "720p", "6s", "720p"},  // 6 and 4 tie; 6 is listed first
      {"fal-ai/veo3.1/fast/image-to-video", 3, "900p", "4s", "720p"},  // 900: a tie at 180, the first wins
      {"fal-ai/veo3.1/fast/image-to-video", 100, "1080p", "8s", "1080p"},
      {"minimax/h3-max/image-to-video", 5, "1000p", nullptr, "1080P"},      // 80 away against 232
      {"fal-ai/pixverse/v6/image-to-video", 7, "hd", 8, "360p"},            // no digits: 0
      {"fal-ai/pixverse/v6/image-to-video", 6, "99999999999p", 5, "360p"},  // beyond 32 bits: 0
      {"fal-ai/pixverse/v6/image-to-video", 0, "4294967295p", 5, "1080p"},
      {"fal-ai/minimax/hailuo-02/standard/image-to-video", 8, "600P", "6", "512P"},
      {"fal-ai/wan/v2.7/image-to-video", 17, "", nullptr, "480p"},
      {"some/other-model", 17, "720p", "17", nullptr},  // any length, no qualities
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.seconds) + " " + c.quality);
    Json got = models::видео_параметры(c.model, "P", c.seconds, c.quality);
    // value() with a null default makes an absent key compare equal to the nullptr rows.
    EXPECT_EQ(got.value("duration", Json()), c.duration);
    EXPECT_EQ(got.value("resolution", Json()), c.resolution);
  }
  // An empty quality list gives an empty string.
  EXPECT_EQ(models::ближайшее_качество("720p", {}), "");
}

TEST(Shaping, PicturesForEdits) {
  using V = std::vector<std::string>;
  EXPECT_EQ(models::с_картинками("fal-ai/nano-banana/edit", V{"a", "b"}), (Json{{"image_urls", {"a", "b"}}}));
  EXPECT_EQ(models::с_картинками("fal-ai/bytedance/seedream/v4/edit", V{"a"}), (Json{{"image_urls", {"a"}}}));
  EXPECT_EQ(models::с_картинками("fal-ai/qwen-image-edit", V{"data:image/png;base64,AA"}),
            (Json{{"image_url", "data:image/png;base64,AA"}}));
  // No pictures give an empty object even for a one-picture model.
  EXPECT_EQ(models::с_картинками("fal-ai/qwen-image-edit", V{}), Json::object());
  // Two pictures to either single-picture model must throw. ADD_FAILURE records the model if it
  // does not, and the message must carry the count 2.
  for (const char* model : {"fal-ai/qwen-image-edit", "fal-ai/flux-pro/kontext"}) {
    try {
      models::с_картинками(model, V{"a", "b"});
      ADD_FAILURE() << model;
    } catch (const models::Error& e) {
      EXPECT_EQ(e.what(), std::string("модель «") + model +
                              "» берёт одну картинку, а нужно 2. Для второго прохода правки выберите модель, "
                              "принимающую несколько");
    }
  }
}

}  // namespace workshop_shaping_test

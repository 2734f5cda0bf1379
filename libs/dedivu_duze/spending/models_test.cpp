#include "dedivu_duze/spending/models.hpp"

#include <gtest/gtest.h>

#include "support/testsupport.hpp"

namespace {

using namespace testsupport;
namespace models = dedivu_duze::models;
using common::json::Json;

class ModelsTest : public ::testing::Test {
 protected:
  void store(const std::string& text) { write_file(file, text); }
  std::string stored() { return read_file(file); }

  TempDir dir;
  fs::path state = dir / "state";
  fs::path file = state / "модели.json";
  EnvGuard state_env{"AMBREL_STATE_DIR", state.string()};
};

TEST(ModelsTable, DefaultsByExactKey) {
  ASSERT_EQ(models::table().size(), 17u);
  EXPECT_EQ(models::table().front().key, "картинка.правка");
  EXPECT_EQ(models::table().back().key, "переделка.видео");
  EXPECT_EQ(models::default_model("разговор.запасная"), "anthropic/claude-haiku-4-5");
  EXPECT_EQ(models::default_model("встреча.расшифровка"), "ggml-large-v3.bin");
  EXPECT_EQ(models::default_model(" картинка.правка"), std::nullopt);
  EXPECT_EQ(models::default_model("нет.такой"), std::nullopt);
}

TEST_F(ModelsTest, LookupReadsTheFileAtEveryCall) {
  EXPECT_EQ(models::name("картинка.правка"), "fal-ai/bytedance/seedream/v4/edit");
  EXPECT_EQ(models::name("нет.такой"), "");

  store(R"({"models": {"картинка.правка": "  fal-ai/nano-banana/edit\n", "своя.задача": "my/model",
                       "текст.правка": "   "}, "other": 1})");
  EXPECT_EQ(models::name("картинка.правка"), "fal-ai/nano-banana/edit");
  EXPECT_EQ(models::name("своя.задача"), "my/model");  // a hand-added key is answered too
  EXPECT_EQ(models::name("текст.правка"), "gpt-5.5");   // blank: the default
  EXPECT_EQ(models::saved().size(), 3u);
}

TEST_F(ModelsTest, FilesThatHoldNoChoices) {
  const char* texts[] = {
      R"({"other": {"картинка.правка": "x"}})",                                   // no "models"
      "\xEF\xBB\xBF" R"({"models": {"картинка.правка": "x"}})",                   // byte-order mark
      R"({"models": {"картинка.правка": "x"}, "models": {}})",                    // "models" twice
      R"({"models": {"картинка.правка": "x", "текст.правка": 5}})",               // not all texts
      R"({"models": ["картинка.правка"]})",                                       // not a map
      R"(["models"])",                                                            // not an object
      R"({"models": {"картинка.правка": "x"}} trailing)",                         // more after it
  };
  for (const char* text : texts) {
    store(text);
    EXPECT_TRUE(models::saved().empty()) << text;
    EXPECT_EQ(models::name("картинка.правка"), "fal-ai/bytedance/seedream/v4/edit") << text;
  }
  store(R"({"models": {"картинка.правка": "first", "картинка.правка": "last"}})");
  EXPECT_EQ(models::name("картинка.правка"), "last");  // inside the map the last repeat wins
}

TEST_F(ModelsTest, KeepAllMergesAndWritesTheWholeFile) {
  store(R"({"models": {"картинка.правка": "a/b", "своя.задача": "mine", "текст.правка": "gpt-5.5-mini"}})");
  models::keep_all(Json{{"картинка.правка", ""},
                        {"футаж.кадр", "  fal-ai/flux/schnell \n"},
                        {"нет.в.таблице", "ignored"},
                        {"разговор.запасная", ""}});
  EXPECT_EQ(stored(),
            "{\n"
            "  \"models\": {\n"
            "    \"своя.задача\": \"mine\",\n"
            "    \"текст.правка\": \"gpt-5.5-mini\",\n"
            "    \"футаж.кадр\": \"fal-ai/flux/schnell\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(models::name("картинка.правка"), "fal-ai/bytedance/seedream/v4/edit");
  EXPECT_EQ(models::name("разговор.запасная"), "anthropic/claude-haiku-4-5");

  // Nothing that changes anything still writes the file.
  fs::remove(file);
  models::keep_all(Json::object({{"нет.в.таблице", "x"}}));
  EXPECT_EQ(stored(), "{\n  \"models\": {}\n}");
}

TEST_F(ModelsTest, KeepAllRefusesWrongShapesAndBrokenFiles) {
  store(R"({"models": {"картинка.правка": "a/b"}})");
  struct Case {
    Json value;
    std::string error;
  };
  const Case cases[] = {
      {Json(nullptr), "invalid type: null, expected a map"},
      {Json("text"), "invalid type: string \"text\", expected a map"},
      {Json::array({"картинка.правка"}), "invalid type: sequence, expected a map"},
      {Json{{"картинка.правка", 5}}, "invalid type: integer `5`, expected a string"},
      {Json{{"картинка.правка", "x"}, {"текст.правка", true}}, "invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : cases) {
    try {
      models::keep_all(c.value);
      ADD_FAILURE() << c.value.dump();
    } catch (const models::Error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    EXPECT_EQ(stored(), R"({"models": {"картинка.правка": "a/b"}})");
  }

  // A file that cannot be parsed is not written over: the choices in it would be lost.
  store("{\"models\": {\"картинка.правка\": \"a/b\",");
  EXPECT_THROW(models::keep_all(Json{{"текст.правка", "x"}}), models::Error);
  EXPECT_EQ(stored(), "{\"models\": {\"картинка.правка\": \"a/b\",");
}

}  // namespace

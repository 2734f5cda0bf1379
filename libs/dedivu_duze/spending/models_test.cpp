/*
 * Tests the fixed table of model tasks and the reading and writing of "модели.json" in a state
 * folder. The fixture gives each test its own temporary folder, with helpers to store, read and
 * find set-aside files. Lookups (`name`, `all`, `saved`) read the file as it stands at each call,
 * so every case first removes the folder and stores its own text. `keep_all` is checked for
 * merging, trimming and removing choices, for ignoring keys outside the table, for setting
 * unreadable files aside and for refusing wrong shapes without touching the file.
 */
#include "dedivu_duze/spending/models.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/testsupport.hpp"

namespace spending_models_test {

using namespace testsupport;
namespace models = dedivu_duze::models;
using common::json::Json;
using ::testing::HasSubstr;

class ModelsTest : public ::testing::Test {
 protected:
  void store(const std::string& text) { write_file(file, text); }
  std::string stored() { return read_file(file); }
  // Returns the first row with the key; it throws rather than returning a dummy, so a missing row
  // fails the test at once.
  const models::Choice& row(const std::vector<models::Choice>& all, std::string_view key) {
    for (const auto& c : all)
      if (c.key == key) return c;
    throw std::runtime_error("no row");
  }
  // Files named like the choices file but set aside.
  std::vector<fs::path> aside() {
    std::vector<fs::path> out;
    // `directory_iterator` throws on a missing folder, and several cases run with no state folder
    // at all.
    if (!fs::exists(state)) return out;
    for (const auto& e : fs::directory_iterator(state))
      if (e.path().filename().string().starts_with("модели.json.unreadable-")) out.push_back(e.path());
    return out;
  }

  TempDir dir;
  fs::path state = dir / "state";
  fs::path file = state / "модели.json";
};

TEST(ModelsTable, RowsCandidatesAndDefaults) {
  // Positions 5 and 8 are checked below, so reordering or inserting rows breaks this test as well
  // as these counts.
  ASSERT_EQ(models::table().size(), 17u);
  std::size_t candidates = 0;
  for (const auto& k : models::table()) {
    candidates += k.candidates.size();
    // Every default is a candidate of its own task, so the listing can show it.
    bool listed = false;
    for (const auto& c : k.candidates) listed = listed || c.model == k.default_model;
    EXPECT_TRUE(listed) << k.key;
  }
  EXPECT_EQ(candidates, 54u);
  EXPECT_EQ(models::default_model("разговор.запасная"), "anthropic/claude-haiku-4-5");
  // Keys are matched exactly: a leading space makes it no key of the table.
  EXPECT_EQ(models::default_model(" картинка.правка"), std::nullopt);
  EXPECT_EQ(models::default_model("нет.такой"), std::nullopt);

  const auto& footage = models::table()[5];
  ASSERT_EQ(footage.key, "футаж.оживление");
  ASSERT_EQ(footage.candidates.size(), 9u);
  EXPECT_EQ(footage.candidates[0].model, "fal-ai/pixverse/v6/image-to-video");
  EXPECT_EQ(footage.candidates[8].model, "bytedance/seedance-2.0/mini/image-to-video");
  EXPECT_EQ(footage.candidates[8].price, 0.035);
  EXPECT_EQ(footage.candidates[8].unit, "за ролик");

  const auto& fallback = models::table()[8].candidates[2];
  // An empty model is itself a candidate: choosing it means no fallback, as the note says.
  EXPECT_EQ(fallback.model, "");
  EXPECT_EQ(fallback.unit, "не нужна");
  EXPECT_EQ(fallback.note, "без запасной: не справилась основная — так и скажет");
}

// What the lookups answer for one file text, and what `keep_all` makes of it.
TEST_F(ModelsTest, LookupsListingAndStoringOverOneTableOfFiles) {
  const std::string seedream = "fal-ai/bytedance/seedream/v4/edit";
  struct Case {
    const char* what;
    std::optional<std::string> text;  // nothing: no file
    std::string answer;               // `name` of "картинка.правка"
    bool chosen;                      // `all` marks the row
    std::string after;                // the file after keep_all({"текст.правка": "gpt-5.5-mini"})
  };
  // The exact rendering `keep_all` writes: two-space indent, one pair per line, no final newline.
  const std::string only_text = "{\n  \"models\": {\n    \"текст.правка\": \"gpt-5.5-mini\"\n  }\n}";
  const Case cases[] = {
      {"no file", std::nullopt, seedream, false, only_text},
      {"spaces and a line break around the value",
       "{\"models\": {\"картинка.правка\": \" \\u00a0fal-ai/nano-banana/edit\\n \"}}", "fal-ai/nano-banana/edit", true,
       "{\n  \"models\": {\n    \"картинка.правка\": \" \u00a0fal-ai/nano-banana/edit\\n \",\n"
       "    \"текст.правка\": \"gpt-5.5-mini\"\n  }\n}"},
      {"spaces only", R"({"models": {"картинка.правка": "  \t "}})", seedream, false,
       "{\n  \"models\": {\n    \"картинка.правка\": \"  \\t \",\n    \"текст.правка\": \"gpt-5.5-mini\"\n  }\n}"},
      {"a byte-order mark",
       "\xEF\xBB\xBF"
       R"({"models": {"картинка.правка": "a/b"}})",
       "a/b", true,
       "{\n  \"models\": {\n    \"картинка.правка\": \"a/b\",\n    \"текст.правка\": \"gpt-5.5-mini\"\n  }\n}"},
      {"no \"models\" key, other keys ignored", R"({"other": {"картинка.правка": "x"}})", seedream, false, only_text},
      {"a repeated key inside the mapping keeps its last value",
       R"({"models": {"картинка.правка": "first", "картинка.правка": "last"}})", "last", true,
       "{\n  \"models\": {\n    \"картинка.правка\": \"last\",\n    \"текст.правка\": \"gpt-5.5-mini\"\n  }\n}"},
      {"a hand-added key outside the table is kept",
       R"({"models": {"своя.задача": "my/model", "текст.правка": "gpt-5.5"}})", seedream, false,
       "{\n  \"models\": {\n    \"своя.задача\": \"my/model\",\n    \"текст.правка\": \"gpt-5.5-mini\"\n  }\n}"},
  };
  // Each case also runs `keep_all` with the same value, so one table covers both the reading and
  // the rewriting of every text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case's `keep_all` left a file, so without this the cases would depend on one
    // another.
    fs::remove_all(state);
    if (c.text) store(*c.text);
    // The first two texts show the value is trimmed, even of a no-break space and "\n", for the
    // answer; a value that trims to nothing falls back to the default.
    EXPECT_EQ(models::name(state, "картинка.правка"), c.answer);
    EXPECT_EQ(models::name(state, "нет.такой"), "");
    auto all = models::all(state);
    ASSERT_EQ(all.size(), 17u);
    EXPECT_EQ(row(all, "картинка.правка").current, c.answer);
    EXPECT_EQ(row(all, "картинка.правка").default_model, seedream);
    EXPECT_EQ(row(all, "картинка.правка").chosen, c.chosen);

    // The written value carries spaces and a newline, yet `after` holds it trimmed, while choices
    // already in the file are rewritten exactly as they were read.
    models::keep_all(state, Json{{"текст.правка", "  gpt-5.5-mini\n"}});
    EXPECT_EQ(stored(), c.after);
    EXPECT_EQ(models::name(state, "текст.правка"), "gpt-5.5-mini");
    // A file that read cleanly is rewritten in place, never set aside.
    EXPECT_TRUE(aside().empty());
  }

  store(R"({"models": {"своя.задача": " my/model "}})");
  // Trimming applies to keys outside the table as well.
  EXPECT_EQ(models::name(state, "своя.задача"), "my/model");  // a key outside the table is answered too
}

TEST_F(ModelsTest, UnreadableFilesHoldNoChoicesAndAreSetAsideBeforeAWrite) {
  const char* texts[] = {
      R"({"models": {"картинка.правка": "x"}, "models": {}})",       // "models" twice
      R"({"models": {"картинка.правка": "x", "текст.правка": 5}})",  // not all texts
      R"({"models": ["картинка.правка"]})",                          // not a map
      R"(["models"])",                                               // not an object
      R"({"models": {"картинка.правка": "x"}} trailing)",            // more after it
      "{\"models\": {\"картинка.правка\": \"x\",",                   // cut short
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    fs::remove_all(state);
    store(text);
    // An unreadable file counts as holding no choices at all, not the readable part of them.
    EXPECT_TRUE(models::saved(state).empty());
    EXPECT_EQ(models::name(state, "картинка.правка"), "fal-ai/bytedance/seedream/v4/edit");
    EXPECT_FALSE(row(models::all(state), "картинка.правка").chosen);

    ::testing::internal::CaptureStdout();
    models::keep_all(state, Json{{"текст.правка", "gpt-5.5-mini"}});
    std::string printed = ::testing::internal::GetCapturedStdout();
    auto moved = aside();
    ASSERT_EQ(moved.size(), 1u);
    // The set-aside copy must be byte for byte the stored text, whatever broke it.
    EXPECT_EQ(read_file(moved[0]), text);  // what a person wrote is kept whole
    EXPECT_THAT(printed, HasSubstr("модели: файл не читался ("));
    EXPECT_THAT(printed, HasSubstr("— отложен как " + moved[0].string()));
    // Choices from the unreadable file are not carried over: only the new one is written.
    EXPECT_EQ(stored(), "{\n  \"models\": {\n    \"текст.правка\": \"gpt-5.5-mini\"\n  }\n}");
  }
}

TEST_F(ModelsTest, KeepAllMergesRemovesAndIgnores) {
  store(R"({"models": {"картинка.правка": "a/b", "разговор.запасная": "anthropic/claude-sonnet-5",
                       "своя.задача": "mine", "текст.правка": "gpt-5.5-mini"}})");
  // An empty value removes the choice of a table key, so its default answers again; keys outside
  // the table are left as they are, whatever value is given.
  models::keep_all(state, Json{{"картинка.правка", ""},
                               {"футаж.кадр", "  fal-ai/flux/schnell \n"},
                               {"нет.в.таблице", "ignored"},
                               {"своя.задача", ""},          // outside the table: neither removes nor adds
                               {"разговор.запасная", ""}});  // the empty candidate removes the choice
  EXPECT_EQ(stored(),
            "{\n"
            "  \"models\": {\n"
            "    \"своя.задача\": \"mine\",\n"
            "    \"текст.правка\": \"gpt-5.5-mini\",\n"
            "    \"футаж.кадр\": \"fal-ai/flux/schnell\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(models::name(state, "картинка.правка"), "fal-ai/bytedance/seedream/v4/edit");
  EXPECT_EQ(models::name(state, "разговор.запасная"), "anthropic/claude-haiku-4-5");

  // Nothing that changes anything still writes the file, creating the folder.
  fs::remove_all(state);
  // Only a key outside the table is given, so nothing changes, yet the folder and a file with an
  // empty mapping are still made.
  models::keep_all(state, Json::object({{"нет.в.таблице", "x"}}));
  EXPECT_EQ(stored(), "{\n  \"models\": {}\n}");
}

TEST_F(ModelsTest, KeepAllRefusesWrongShapesAndLeavesTheFile) {
  store(R"({"models": {"картинка.правка": "a/b"}})");
  struct Case {
    Json value;
    std::string error;
  };
  // The messages are compared word for word. The last case has a valid first pair, showing that
  // one bad value refuses the whole call.
  const Case cases[] = {
      {Json(nullptr), "invalid type: null, expected a map"},
      {Json("text"), "invalid type: string \"text\", expected a map"},
      {Json::array({"картинка.правка"}), "invalid type: sequence, expected a map"},
      {Json{{"картинка.правка", 5}}, "invalid type: integer `5`, expected a string"},
      {Json{{"картинка.правка", "x"}, {"текст.правка", true}}, "invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : cases) {
    try {
      models::keep_all(state, c.value);
      ADD_FAILURE() << c.value.dump();
    } catch (const models::Error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    // After every refusal the file still holds its original text, formatting included: nothing is
    // written in part.
    EXPECT_EQ(stored(), R"({"models": {"картинка.правка": "a/b"}})");
  }

  // A state folder that cannot be made is the write's error.
  write_file(dir / "файл", "");
  EXPECT_THROW(models::keep_all(dir / "файл" / "state", Json::object()), models::Error);
}

}  // namespace spending_models_test

/*
 * Google Test cases check the transcript's JSON form, the reading of whisper's JSON, the silence
 * filter, the final filter and the speaker label read from settings, all with inputs built by hand
 * and no outside program run. Expected values are exact strings or element lists, so any change in
 * number formatting, filter order or noise phrases shows up here.
 */
#include "zizada_vazuvora/transcribe/transcribe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "support/testsupport.hpp"
#include "zizada_vazuvora/transcribe/worker.hpp"

namespace zizada_vazuvora::transcribe {
namespace transcribe_test {

using ::testing::ElementsAre;

TEST(TranscriptJson, CompactInDeclaredOrderWithShortestNumbers) {
  // The rows cover escaped quotes and a newline, a whole number, exponents both ways and both
  // non-finite values.
  Transcript t{{
      {605.0, 607.25, "Аня", "Привет \"всем\"\n"},
      {0.1, 1e20, "микрофон", ""},
      {1e-7, std::numeric_limits<double>::infinity(), "x", "y"},
      {std::nan(""), -0.5, "x", "y"},
  }};
  // 605 gains ".0", 1e20 loses its "+", 1e-7 keeps no padding, and infinity and NaN both become
  // null.
  EXPECT_EQ(to_json(t),
            "{\"segments\":["
            "{\"start\":605.0,\"end\":607.25,\"speaker\":\"Аня\",\"text\":\"Привет \\\"всем\\\"\\n\"},"
            "{\"start\":0.1,\"end\":1e20,\"speaker\":\"микрофон\",\"text\":\"\"},"
            "{\"start\":1e-7,\"end\":null,\"speaker\":\"x\",\"text\":\"y\"},"
            "{\"start\":null,\"end\":-0.5,\"speaker\":\"x\",\"text\":\"y\"}]}");
  EXPECT_EQ(to_json(Transcript{}), "{\"segments\":[]}");
  // Every number reads back to the same double.
  auto back = nlohmann::json::parse(to_json(Transcript{{{1.0 / 3, 123456.789, "a", "b"}}}));
  EXPECT_EQ(back["segments"][0]["start"].get<double>(), 1.0 / 3);
  EXPECT_EQ(back["segments"][0]["end"].get<double>(), 123456.789);
}

TEST(WhisperJson, ReadsOffsetsInMillisecondsAndSkipsIncompleteElements) {
  // Only the first and last elements have numeric from and to plus string text; the rest lack an
  // end, have a string start, lack offsets, lack text, have non-string text or are not objects.
  auto pieces = parse_whisper_json(R"({"systeminfo":"x","transcription":[
      {"timestamps":{},"offsets":{"from":0,"to":2500},"text":" Добрый день."},
      {"offsets":{"from":2500},"text":"no end"},
      {"offsets":{"from":"1","to":2},"text":"string start"},
      {"text":"no offsets"},
      {"offsets":{"from":3000,"to":4000}},
      {"offsets":{"from":3000,"to":4000},"text":5},
      7,
      {"offsets":{"from":4000.5,"to":5000},"text":""}]})");
  // 4000.5 ms becomes 4.0005 s, and the empty text survives parsing; blank lines are dropped only
  // later.
  EXPECT_THAT(pieces, ElementsAre(Piece{0, 2.5, " Добрый день."}, Piece{4.0005, 5, ""}));

  // Wrong shapes give an empty result, not an error.
  EXPECT_TRUE(parse_whisper_json(R"({"result":{}})").empty());
  EXPECT_TRUE(parse_whisper_json(R"({"transcription":{}})").empty());
  EXPECT_TRUE(parse_whisper_json("[1,2]").empty());
  try {
    // Truncated JSON must throw a Service error with both prefixes.
    parse_whisper_json("{\"transcription\": [");
    FAIL() << "not JSON";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Service);
    EXPECT_THAT(e.what(), ::testing::StartsWith("сервис распознавания: непонятный ответ: "));
  }
}

TEST(SilenceFilter, WidensSilencesByAFifthOfASecond) {
  // Widened by 0.2 s, this silence covers 10.05 to 12.1.
  std::vector<Silence> quiet{{10.25, 11.9}};
  struct Case {
    Piece piece;
    bool dropped;
  } cases[] = {
      {{10.1, 12.0, "a"}, true},   // within 0.2 s at both ends
      {{10.0, 12.0, "a"}, false},  // starts 0.25 s before the silence
      {{10.5, 12.2, "a"}, false},  // ends 0.3 s after it
      {{10.3, 11.0, "a"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(on_silence(c.piece, quiet), c.dropped) << c.piece.start << "-" << c.piece.end;
  // A silence that never ends covers everything after its start.
  std::vector<Silence> open{{30, std::numeric_limits<double>::max()}};
  EXPECT_TRUE(on_silence({500, 599, "a"}, open));
  EXPECT_FALSE(on_silence({20, 40, "a"}, open));
  EXPECT_FALSE(on_silence({10.1, 12.0, "a"}, {}));
}

TEST(SilenceFilter, KeepsShiftsAndLabels) {
  // The second piece lies on silence and the third is blank; the others move by 600 and keep their
  // spaces.
  auto kept = keep_pieces({{5.0, 6.0, " раз"}, {10.1, 12.0, "на тишине"}, {13, 14, " \t\n"}, {20, 21, "два "}},
                          {{10.25, 11.9}}, 600, "Аня");
  EXPECT_THAT(kept, ElementsAre(Segment{605.0, 606.0, "Аня", " раз"}, Segment{620, 621, "Аня", "два "}));
}

std::vector<std::string> texts(const Transcript& t) {
  std::vector<std::string> out;
  for (const auto& s : t.segments) out.push_back(s.text);
  return out;
}

TEST(FinalFilter, AtMostTwoEqualLinesInARow) {
  std::vector<Segment> in;
  double at = 0;
  // A braced list is evaluated left to right, so each segment runs from at to at + 1. Counts for
  // A, " a", A, "A " are 0, 1, 2, 3, so the last two go; B resets the run.
  for (const char* text : {"A", " a", "A", "A ", "B", "A"}) in.push_back({at++, at, "x", text});
  EXPECT_THAT(texts(finish(in)), ElementsAre("A", " a", "B", "A"));
  // A dropped line does not end the run: the count goes on.
  in.clear();
  at = 0;
  // The noise line is dropped without resetting the count, so the third A is still dropped.
  for (const char* text : {"A", "A", "Спасибо за просмотр!", "A", "B"}) in.push_back({at++, at, "x", text});
  EXPECT_THAT(texts(finish(in)), ElementsAre("A", "A", "B"));
}

TEST(FinalFilter, DropsBlankAndSubtitleCreditLines) {
  std::vector<Segment> in;
  double at = 0;
  for (const char* text :
       {"Итак, бюджет.", "  ", "— СПАСИБО ЗА ПРОСМОТР —", "Subtitles by the Amara.org community", "Thanks For Watching",
        "Субтитры сделал DimaTorzok", "Продолжение следует...", "Редактор субтитров А.Иванова", "Sous-titres réalisés",
        "ПОДПИСЫВАЙТЕСЬ НА КАНАЛ", "субтитры создавал кто-то", "sous-titrage ST' 501", "amara.org", "Дальше."})
    in.push_back({at++, at, "x", text});
  // Case does not matter, and a phrase anywhere in the line drops it.
  EXPECT_THAT(texts(finish(in)), ElementsAre("Итак, бюджет.", "Дальше."));
  // Pins the phrase count so that adding or removing one is noticed here.
  EXPECT_EQ(kNoisePhrases.size(), 12u);
}

TEST(FinalFilter, StableSortByStart) {
  // Equal starts keep their order: tracks first, then slices, then whisper's order.
  std::vector<Segment> in{{600, 601, "собеседники", "c"},
                          {5, 6, "собеседники", "a"},
                          {5, 7, "микрофон", "b"},
                          {-0.0, 1, "x", "z"},
                          {0.0, 1, "x", "zz"}};
  EXPECT_THAT(texts(finish(in)), ElementsAre("z", "zz", "a", "b", "c"));
}

TEST(SpeakerLabel, OwnerNameOrMicrophone) {
  testsupport::TempDir dir;
  using ambrel_recorder::session::Track;
  auto settings = dir / "ambrel.json";
  // No settings file exists yet; the test expects the default labels.
  EXPECT_EQ(worker::подпись_дорожки(Track::Others, settings), "собеседники");
  EXPECT_EQ(worker::подпись_дорожки(Track::Microphone, settings), "микрофон");  // no file
  // Settings that are not JSON are expected to give the default microphone label.
  testsupport::write_file(settings, "{ not json");
  EXPECT_EQ(worker::подпись_дорожки(Track::Microphone, settings), "микрофон");
  // The person allowed "meetings" has a padded name; the test expects it trimmed as the microphone
  // label, while the other track's label stays the same.
  testsupport::write_file(settings, R"({"mode":"standalone","workspace":"/w","data_dir":"/d",)"
                                    R"("people":[{"id":"1","name":"Гость","can":["chat"]},)"
                                    R"({"id":"2","name":" Анна ","can":["meetings"]}]})");
  EXPECT_EQ(worker::подпись_дорожки(Track::Microphone, settings), "Анна");
  EXPECT_EQ(worker::подпись_дорожки(Track::Others, settings), "собеседники");
}

}  // namespace transcribe_test
}  // namespace zizada_vazuvora::transcribe

/*
 * Tests the log ring, the time stamps, the line splitter and the pipe reader. The ring tests check
 * oldest-first order after one and several wraps, and the copies that push returns. The splitter
 * tests feed chunked input, including "\r\n" and multibyte characters split between reads, invalid
 * bytes, and lines at and past the cap. The last test reads a real pipe filled by a writer thread.
 */
#include "dedivu_duze/components/logs.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace dedivu_duze::logs {
namespace components_logs_test {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::vector<std::string> texts(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.text);
  return out;
}

TEST(LogBuffer, KeepsTheLastLinesOldestFirst) {
  Buffer ring(500);
  // 501 pushes into 500 slots drop exactly the first line, "1".
  for (int i = 1; i <= 501; ++i) {
    Line copy = ring.push(Stream::Stdout, std::to_string(i));
    EXPECT_EQ(copy.text, std::to_string(i));
  }
  auto lines = ring.snapshot();
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front().text, "2");
  EXPECT_EQ(lines.back().text, "501");
  // Slot i of the snapshot must hold line i + 2, which checks the whole order and not only the
  // ends.
  for (std::size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i].text, std::to_string(i + 2));
  EXPECT_EQ(ring.limit(), 500u);

  // Wrapping more than once keeps the order.
  Buffer small(3);
  // Seven pushes into three slots wrap twice: `oldest_` ends at 1, and slots 1, 2, 0 hold e, f, g.
  for (const char* t : {"a", "b", "c", "d", "e", "f", "g"}) small.push(Stream::Stderr, t);
  EXPECT_THAT(texts(small.snapshot()), ElementsAre("e", "f", "g"));
  EXPECT_EQ(small.snapshot().front().stream, Stream::Stderr);
}

TEST(LogBuffer, StampsLinesWithTheWallClock) {
  using namespace std::chrono;
  EXPECT_EQ(now_ms(system_clock::time_point{} - seconds(5)), 0u);
  // The 999 extra microseconds are truncated, not rounded up to the next millisecond.
  EXPECT_EQ(now_ms(system_clock::time_point{} + milliseconds(1'700'000'000'123) + microseconds(999)),
            1'700'000'000'123u);
  Buffer ring(2);
  auto before = now_ms();
  Line l = ring.push(Stream::Supervisor, "запускаю");
  // The stamp must fall between two clock readings taken around the push.
  EXPECT_GE(l.ms, before);
  EXPECT_LE(l.ms, now_ms());
  EXPECT_EQ(name(l.stream), "Supervisor");
  EXPECT_EQ(name(Stream::Stdout), "Stdout");
  EXPECT_EQ(name(Stream::Stderr), "Stderr");
}

// The lines a splitter makes of these reads, the last piece included.
std::vector<std::string> lines_of(const std::vector<std::string>& chunks) {
  Lines splitter;
  std::vector<std::string> got;
  auto add = [&](std::string line) { got.push_back(std::move(line)); };
  for (const auto& chunk : chunks) splitter.feed(chunk, add);
  // `finish` hands out the last piece that has no line end, as the file reader does at the end of
  // a stream.
  splitter.finish(add);
  return got;
}

TEST(LogLines, CutsAStreamIntoLines) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  // "\r" is stripped from the whole pending line when its "\n" arrives, so a "\r\n" split across
  // reads still loses its "\r". Only `take(true)` strips, so "last\r" keeps its "\r".
  const Case cases[] = {
      {{"a\r\nb\n\nc"}, {"a", "b", "", "c"}},
      {{"a\r", "\nb", "\n"}, {"a", "b"}},  // "\r\n" split between reads
      {{"x\r\r\n"}, {"x\r"}},              // only one "\r" goes
      {{"last\r"}, {"last\r"}},            // no line end: kept as written
      {{"\n\n"}, {"", ""}},
      {{""}, {}},
      {{"bad \xff\xfe byte\n", "ok\n"}, {"bad \xEF\xBF\xBD\xEF\xBF\xBD byte", "ok"}},
      {{"\xD0", "\xBF\xD1\x80\xD0\xB8\n"}, {"при"}},  // a character split between reads
  };
  for (const auto& c : cases)
    EXPECT_THAT(lines_of(c.chunks), ElementsAreArray(c.lines)) << ::testing::PrintToString(c.chunks);
}

// A line past the cap is kept cut, at a character's start, and the rest of it
// dropped; the next line is whole again.
TEST(LogLines, LongLinesAreCutAtTheCap) {
  const std::size_t cap = Lines::kMaxLine;
  std::string euro;  // three-byte characters: the cap falls inside one
  while (euro.size() + 3 <= cap + 9) euro += "\xE2\x82\xAC";
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  // Second case: the "\r" is the byte past the cap, so it is cut off and the line counts as cut.
  // Third case: only "b" fits, and the line ends whole with "next". Last case: the q chunk fills
  // the line, all r bytes are dropped, and `finish` gives the single cut line.
  const Case cases[] = {
      {{std::string(cap, 'a') + "\n"}, {std::string(cap, 'a')}},
      {{std::string(cap, 'a') + "\r\n"}, {std::string(cap, 'a')}},
      {{std::string(cap - 1, 'a'), "bc\r", "\nnext\n"}, {std::string(cap - 1, 'a') + "b", "next"}},
      {{euro + "\nok"}, {euro.substr(0, cap / 3 * 3), "ok"}},
      {{std::string(cap / 2, 'p'), std::string(cap, 'q'), std::string(3 * cap, 'r')},
       {std::string(cap / 2, 'p') + std::string(cap - cap / 2, 'q')}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lines_of(c.chunks), c.lines) << c.chunks.size() << " chunks, first of " << c.chunks[0].size() << " bytes";
}

TEST(LogLines, ReadsAPipeToItsEnd) {
  common::io::Pipe p = common::io::pipe();
  // 20000 bytes span several 8 KiB reads, so one line is built from more than one chunk.
  std::string big(20000, 'z');  // longer than the read buffer
  std::thread writer(
      [w = std::move(p.write), &big] { EXPECT_EQ(common::io::write_all(w.get(), "one\r\n" + big + "\ntwo"), 0); });
  std::vector<std::string> got;
  read_lines(std::move(p.read), [&](std::string line) { got.push_back(std::move(line)); });
  // The writer is joined only after `read_lines` has returned at the end of the stream.
  writer.join();
  EXPECT_THAT(got, ElementsAre("one", big, "two"));
}

}  // namespace components_logs_test
}  // namespace dedivu_duze::logs

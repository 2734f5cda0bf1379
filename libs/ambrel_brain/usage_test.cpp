/*
 * Tests for the usage collector: single transcript lines priced and booked by record_line, the
 * seen-state file read in both forms and written in one, and whole collect passes over session
 * files and databases. The fixture gives each test a temporary state folder, whose ledger is the
 * one collect books into, and a profile folder. Tests write transcripts with said and append, run
 * collect several times, and check the sum each pass returns, the ledger lines and the seen state
 * left behind. Sums are easy to trace: one million input tokens cost $1 for haiku, $2 for gpt-4.1
 * and $3 under the default prices sonnet falls to.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include "ambrel_brain/sqlite_handles.hpp"
#include "ambrel_brain/usage.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "dedivu_duze/spending/spend.hpp"
#include "support/testsupport.hpp"

namespace ambrel_brain::usage {
namespace ambrel_brain_usage_test {

using nlohmann::json;
namespace spend = dedivu_duze::spend;
namespace fs = std::filesystem;

// One assistant message with usage, as a transcript line.
std::string said(const std::string& model, double input, double output = 0) {
  // The output count defaults to 0, so said("claude-haiku", 1e6) costs exactly 1e6 × 1 / 1e6 = $1.
  return json{{"type", "message"},
              {"message", {{"role", "assistant"}, {"model", model}, {"usage", {{"input", input}, {"output", output}}}}}}
      .dump();
}

// Rewrites the whole file as its old bytes plus the new ones, creating the folders first; a
// missing file starts empty.
void append(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::string old = fs::exists(file) ? testsupport::read_file(file) : "";
  testsupport::write_file(file, old + bytes);
}

// A state folder (and so a ledger) and a runtime profile, both temporary.
class RuntimeUsage : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  fs::path state_dir = dir.path() / "state";
  // The ledger the collector books into is the state folder's too.
  common::ManualClock clock;
  // The clock is declared first because members are built in order and the ledger takes it; the
  // path matches the one collect derives from the same state folder.
  spend::Ledger ledger{spend::path(state_dir), clock};
  fs::path profile = dir.path() / ".openvrisk-ambrel";
  fs::path sessions = profile / "agents" / "main" / "sessions";

  std::vector<std::string> booked_models() {
    std::vector<std::string> out;
    // Every line the ledger holds since time 0, in file order; tests compare its size to count how
    // many lines were booked.
    for (const auto& e : spend::since(ledger.file, 0)) out.push_back(e.model);
    return out;
  }
  // Parses the file afresh on each call, so it reflects the latest pass; it throws if the file is
  // missing or does not read.
  Seen seen() { return Seen::parse(testsupport::read_file(seen_path(state_dir))); }
};

TEST_F(RuntimeUsage, PricesProvidersAndWhatIsBooked) {
  struct Case {
    std::string event;
    double cost;
    const char* provider;  // of the ledger line; nullptr when nothing is booked
  } cases[] = {
      {R"({"message": {"role": "assistant", "model": "anthropic/claude-haiku-4-5", "usage": {"input": 1000, "output": 200}}})",
       0.002, "anthropic"},
      {R"({"message": {"role": "assistant", "model": "gpt-4.1", "usage": {"cacheWrite": 1000000}}})", 2.5, "openai"},
      {R"({"message": {"role": "assistant", "model": "o1-mini", "usage": {"input": 1000000, "cacheRead": 1e6}}})", 3.3,
       "openai"},
      {R"({"message": {"role": "assistant", "usage": {"output": 1000000, "input": "many"}}})", 15, "неизвестно"},
      {R"({"message": {"role": "assistant", "model": "Mistral-Large", "usage": {"output": 2.5e5}}})", 3.75,
       "неизвестно"},
      {R"({"message": {"role": "assistant", "model": "ollama/qwen3.5:9b", "usage": {"input": 5000000}}})", 0, nullptr},
      {R"({"message": {"role": "assistant", "model": "claude-haiku", "usage": {}}})", 0, nullptr},
      {R"({"message": {"role": "user", "model": "claude-haiku", "usage": {"input": 1000}}})", 0, nullptr},
      {R"({"message": {"role": "assistant", "model": "claude-haiku"}})", 0, nullptr},
      {R"({"role": "assistant", "model": "claude-haiku", "usage": {"input": 1000}})", 0, nullptr},
      {R"({"message": {"role": "assistant", "model": "claude-haiku", "usage": {"input": 1e400}}})", 0, nullptr},
      {R"({"message": {"role": "assist)", 0, nullptr},
      {"", 0, nullptr},
  };
  // Running count of booked lines: each case must add exactly one line, or none when no provider
  // is expected.
  std::size_t lines = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    EXPECT_NEAR(record_line(ledger, c.event), c.cost, 1e-12);
    auto booked = spend::since(ledger.file, 0);
    if (!c.provider) {
      EXPECT_EQ(booked.size(), lines);
      continue;
    }
    ASSERT_EQ(booked.size(), ++lines);
    const auto& e = booked.back();
    EXPECT_EQ(e.source, spend::Source::Chat);
    EXPECT_EQ(e.provider, c.provider);
    // A missing model is expected under the same fallback name that record_line books.
    EXPECT_EQ(e.model, json::parse(c.event)["message"].value("model", "неизвестно"));
    EXPECT_EQ(e.note, "телеграм");
    EXPECT_NEAR(e.usd, c.cost, 1e-12);
  }

  struct Provider {
    const char* model;
    const char* provider;
  } providers[] = {{"anthropic/Claude-Sonnet", "anthropic"},
                   {"openai/GPT-5", "openai"},
                   {"o1", "openai"},
                   {"GEMMA-3", "локально"},
                   {"ollama/llama3", "локально"},
                   {"mistral", "неизвестно"}};
  for (const auto& p : providers) EXPECT_EQ(provider_of(p.model), p.provider) << p.model;
  EXPECT_DOUBLE_EQ(cost("Gemma-3", {{"input", 1e6}}), 0);
  // Each count is one million at haiku prices: input 1, output 5, cache read 0.1, and cache write
  // at the input price times 1.25.
  EXPECT_DOUBLE_EQ(cost("x-HAIKU", {{"input", 1e6}, {"output", 1e6}, {"cacheRead", 1e6}, {"cacheWrite", 1e6}}),
                   1 + 5 + 0.1 + 1.25);
}

// Keys are written in ascending order, so "/a" comes before "/b" whatever order they were inserted
// in. Sequence numbers may be negative, but file positions may not; the bad inputs cover a
// repeated member, a negative position, a list where a map belongs, a list of three, a bare number
// and cut-off text.
TEST(Seen, ReadsBothFormsAndWritesOne) {
  Seen s;
  s.files = {{"/b.jsonl", 10}, {"/a.jsonl", 3}};
  s.события = {{"/d.sqlite#s", -1}, {"/c.sqlite#я", 7}};
  EXPECT_EQ(s.to_text(),
            "{\n  \"files\": {\n    \"/a.jsonl\": 3,\n    \"/b.jsonl\": 10\n  },\n  \"события\": {\n"
            "    \"/c.sqlite#я\": 7,\n    \"/d.sqlite#s\": -1\n  }\n}");
  EXPECT_EQ(Seen::parse(s.to_text()), s);
  EXPECT_EQ(
      Seen::parse(
          R"({"other": 1, "события": {"/c.sqlite#я": 7, "/d.sqlite#s": -1}, "files": {"/a.jsonl": 3, "/b.jsonl": 10}})"),
      s);
  EXPECT_EQ(Seen::parse(R"([{"/a.jsonl": 3, "/b.jsonl": 10}, {"/c.sqlite#я": 7, "/d.sqlite#s": -1}])"), s);
  EXPECT_EQ(Seen::parse("{}"), Seen{});
  // Empty maps are still written, so the printed form always carries both members.
  EXPECT_EQ(Seen::parse(R"({"files": {}})").to_text(), "{\n  \"files\": {},\n  \"события\": {}\n}");
  for (const char* bad :
       {R"({"files": {}, "files": {}})", R"({"files": {"/a": -1}})", R"({"события": []})", "[{}, {}, {}]", "7", "{"}) {
    EXPECT_THROW(Seen::parse(bad), common::json::Error) << bad;
  }
}

// Only ".jsonl" files directly in a sessions folder count, and names containing "trajectory" are
// passed over. The "\r\n" ending is trimmed and the "not json" line is skipped. That leaves 1
// (haiku) + 3 (sonnet) + 2 (gpt-4.1); only the two files that were read get a position.
TEST_F(RuntimeUsage, SessionFilesAreBookedOnceAcrossPasses) {
  append(sessions / "s1.jsonl", said("claude-haiku", 1e6) + "\n" + R"({"message":{"role":"user","content":"привет"}})" +
                                    "\n" + said("claude-sonnet", 1e6) + "\r\n");
  append(sessions / "s1.trajectory.jsonl", said("never-1", 1e6) + "\n");
  append(sessions / "s2.json", said("never-2", 1e6) + "\n");
  append(profile / "agents" / "main" / "s3.jsonl", said("never-3", 1e6) + "\n");
  append(profile / "agents" / "strong" / "sessions" / "t.jsonl", "not json\n" + said("gpt-4.1", 1e6) + "\n");

  EXPECT_DOUBLE_EQ(collect(profile, state_dir, clock), 1 + 3 + 2);
  auto models = booked_models();
  std::sort(models.begin(), models.end());
  EXPECT_EQ(models, (std::vector<std::string>{"claude-haiku", "claude-sonnet", "gpt-4.1"}));
  EXPECT_EQ(seen().files.size(), 2u);
  EXPECT_EQ(seen().files[common::files::display(sessions / "s1.jsonl")], fs::file_size(sessions / "s1.jsonl"));

  // Nothing new: the seen state is left as it is, not written again.
  auto inode = [this] {
    // The file is replaced rather than rewritten in place, so an unchanged inode shows that the
    // second pass wrote nothing.
    struct stat st {};
    return ::stat(seen_path(state_dir).c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto before = inode();
  EXPECT_DOUBLE_EQ(collect(profile, state_dir, clock), 0);
  EXPECT_EQ(inode(), before);
  append(sessions / "s1.jsonl", said("claude-haiku", 2e6) + "\n");
  EXPECT_DOUBLE_EQ(collect(profile, state_dir, clock), 2);
  EXPECT_NE(inode(), before);
  // Three lines from the first pass plus one from the appended line.
  EXPECT_EQ(spend::since(ledger.file, 0).size(), 4u);
}

// The unfinished 20 bytes follow the last line feed, so the stored position stops before them; the
// line is taken only once its own line feed arrives.
TEST_F(RuntimeUsage, AHalfWrittenLineIsBookedOnceItIsComplete) {
  std::string line = said("claude-haiku", 1e6);
  append(sessions / "s.jsonl", said("claude-haiku", 2e6) + "\n" + line.substr(0, 20));
  EXPECT_DOUBLE_EQ(collect(profile, state_dir, clock), 2);
  EXPECT_DOUBLE_EQ(collect(profile, state_dir, clock), 0);
  append(sessions / "s.jsonl", line.substr(20));
  EXPECT_DOUBLE_EQ(collect(profile, state_dir, clock), 0);  // still without its line feed
  append(sessions / "s.jsonl", "\n");
  EXPECT_DOUBLE_EQ(collect(profile, state_dir, clock), 1);
  EXPECT_DOUBLE_EQ(collect(profile, state_dir, clock), 0);
  // One line for the 2e6 message and one for the completed line, none twice.
  EXPECT_EQ(spend::since(ledger.file, 0).size(), 2u);
}

// A stored position past the file's end resets to 0, so the shrunk file's single line books 3.
TEST_F(RuntimeUsage, ShrunkOrReplacedFilesAreReadAgainFromTheStart) {
  fs::path file = sessions / "s.jsonl";
  append(file, said("claude-haiku", 1e6) + "\n" + said("claude-haiku", 1e6) + "\n");
  EXPECT_DOUBLE_EQ(collect(profile, state_dir, clock), 2);

  // Shrunk below the stored position.
  testsupport::write_file(file, said("claude-haiku", 3e6) + "\n");
  EXPECT_DOUBLE_EQ(collect(profile, state_dir, clock), 3);

  // Replaced by a longer file whose stored position falls inside a line.
  std::string longer = said("claude-haiku", 4e6, 0) + "\n";
  // The pad line makes the new file longer than the old one, so the size check alone does not
  // reset the position; the asserts ensure the stored position lands mid-line, which forces a full
  // re-read that books 4.
  longer = R"({"pad":"xxxxxxx"})"
           "\n" +
           longer;
  ASSERT_GT(longer.size(), fs::file_size(file));
  ASSERT_NE(longer[fs::file_size(file) - 1], '\n');
  testsupport::write_file(file, longer);
  EXPECT_DOUBLE_EQ(collect(profile, state_dir, clock), 4);
  EXPECT_DOUBLE_EQ(collect(profile, state_dir, clock), 0);
}

// A transcript database made by the test.
struct Database {
  // Held in sqlite::Db so the connection closes when the test object goes away; table=false gives
  // a database that read_database skips.
  sqlite::Db handle;
  explicit Database(const fs::path& file, bool table = true) {
    fs::create_directories(file.parent_path());
    EXPECT_EQ(sqlite3_open(file.c_str(), &handle.db), SQLITE_OK);
    if (table) exec("CREATE TABLE transcript_events (session_id TEXT, seq INTEGER, event_json TEXT)");
    else exec("CREATE TABLE other (x)");
  }
  void exec(const std::string& sql) {
    EXPECT_EQ(sqlite3_exec(handle.db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  // Binds seq as a true integer; the Stmt finalizes the insert on return.
  void add(const std::string& session, long long seq, const std::string& event) {
    sqlite::Stmt s;
    sqlite3_prepare_v2(handle.db, "INSERT INTO transcript_events VALUES (?, ?, ?)", -1, &s.s, nullptr);
    sqlite3_bind_text(s.s, 1, session.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s.s, 2, seq);
    sqlite3_bind_text(s.s, 3, event.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(s.s), SQLITE_DONE);
  }
};

// Opened as a plain file name, the "?" and "#" stay part of the name. Rows with a text seq, a NULL
// session or a blob event fail the column type checks and are skipped without a seen entry.
// other.sqlite has no transcript table, and ".sqlite-wal" is not a ".sqlite" extension.
TEST_F(RuntimeUsage, DatabaseRowsAreBookedOncePerSessionAndSequence) {
  // A name that would change what a "file:" URI opens.
  fs::path path = profile / "agents" / "main" / "deep" / "t?mode=memory#x.sqlite";
  Database db(path);
  db.add("A", 1, said("claude-haiku", 1e6));
  db.add("A", 2, said("claude-haiku", 2e6));
  db.add("B", 1, said("claude-sonnet", 1e6));
  db.add("B", 2, R"({"message":{"role":"user"}})");
  db.exec(
      "INSERT INTO transcript_events VALUES ('A', 'three', '{}'), (NULL, 3, '{}'), ('D', 1, X'7B7D')");  // wrong types:
                                                                                                         // skipped
  Database other(profile / "agents" / "other.sqlite", /*table=*/false);
  append(profile / "agents" / "main" / "x.sqlite-wal", "");

  // A1 1 + A2 2 + B1 3; B2 is a user row, recorded as seen but not booked.
  EXPECT_DOUBLE_EQ(collect(profile, state_dir, clock), 1 + 2 + 3);
  std::string shown = common::files::display(path);
  EXPECT_EQ(seen().события, (std::map<std::string, std::int64_t>{{shown + "#A", 2}, {shown + "#B", 2}}));
  EXPECT_DOUBLE_EQ(collect(profile, state_dir, clock), 0);

  db.add("A", 3, said("claude-haiku", 5e6));
  db.add("C", 1, said("claude-haiku", 7e6));
  EXPECT_DOUBLE_EQ(collect(profile, state_dir, clock), 5 + 7);
  EXPECT_DOUBLE_EQ(collect(profile, state_dir, clock), 0);
  // Three lines from the first pass, plus A3 and C1.
  EXPECT_EQ(spend::since(ledger.file, 0).size(), 5u);

  // A stored value of 2 for a session with rows 1, 2, 3: only row 3 counts.
  Seen s = seen();
  // Rows at or below the stored sequence are skipped, so setting A back to 2 makes only row 3
  // count again.
  s.события[shown + "#A"] = 2;
  common::files::write_atomic(seen_path(state_dir), s.to_text());
  EXPECT_DOUBLE_EQ(collect(profile, state_dir, clock), 5);
  EXPECT_EQ(seen().события[shown + "#A"], 3);
}

// A session id that is not UTF-8 still lands in the seen state (shown with
// U+FFFD), so its rows are not booked again on the next pass.
TEST_F(RuntimeUsage, ASessionIdThatIsNotUtf8IsBookedOnce) {
  // The session id bytes are not valid UTF-8; the lossy conversion still gives the seen state a
  // text key.
  Database db(profile / "agents" / "main" / "t.sqlite");
  db.add("\x8c\xf5s1", 1, said("claude-haiku", 1e6));
  EXPECT_DOUBLE_EQ(collect(profile, state_dir, clock), 1);
  EXPECT_DOUBLE_EQ(collect(profile, state_dir, clock), 0);
  EXPECT_EQ(seen().события.size(), 1u);
  EXPECT_EQ(spend::since(ledger.file, 0).size(), 1u);
}

// The first pass books 1 from the file and 2 from the database.
TEST_F(RuntimeUsage, AnUnreadableSeenStateIsSetAsideAndNothingIsBookedAgain) {
  append(sessions / "s.jsonl", said("claude-haiku", 1e6) + "\n");
  Database db(profile / "agents" / "main" / "t.sqlite");
  db.add("A", 1, said("claude-haiku", 2e6));
  EXPECT_DOUBLE_EQ(collect(profile, state_dir, clock), 3);

  // A repeated member makes the parse throw, so this pass only records positions and books
  // nothing.
  testsupport::write_file(seen_path(state_dir), R"({"files": {"x": 1}, "files": {}})");
  EXPECT_DOUBLE_EQ(collect(profile, state_dir, clock), 0);
  EXPECT_EQ(testsupport::read_file(seen_path(state_dir).string() + ".битый"), R"({"files": {"x": 1}, "files": {}})");
  // The replacement state still records the file position and the database sequence, even though
  // nothing was booked.
  EXPECT_EQ(seen().files.size(), 1u);
  EXPECT_EQ(seen().события.size(), 1u);

  // What comes later is booked as usual.
  append(sessions / "s.jsonl", said("claude-haiku", 4e6) + "\n");
  db.add("A", 2, said("claude-haiku", 8e6));
  // 4 + 8 from the new line and row; the ledger holds the first two lines plus these two.
  EXPECT_DOUBLE_EQ(collect(profile, state_dir, clock), 12);
  EXPECT_EQ(spend::since(ledger.file, 0).size(), 4u);
}

TEST_F(RuntimeUsage, AMissingSeenStateBooksEverythingAndIsWritten) {
  // With no agents folder nothing is listed, yet the state is written because no earlier text
  // existed to compare with.
  EXPECT_DOUBLE_EQ(collect(profile, state_dir, clock), 0);  // no runtime profile at all
  EXPECT_EQ(testsupport::read_file(seen_path(state_dir)), "{\n  \"files\": {},\n  \"события\": {}\n}");
  fs::remove(seen_path(state_dir));
  append(sessions / "s.jsonl", said("claude-haiku", 1e6) + "\n");
  EXPECT_DOUBLE_EQ(collect(profile, state_dir, clock), 1);
  EXPECT_TRUE(fs::exists(seen_path(state_dir)));
}

TEST_F(RuntimeUsage, TheDaemonsOwnSessionsAreNotBookedHere) {
  testsupport::write_file(
      sessions / "sessions.json",
      R"({"agent:main:main": {"sessionId": "own-1"}, "agent:main:telegram:42": {"sessionId": "tg"}})");
  testsupport::write_file(profile / "agents" / "strong" / "sessions" / "sessions.json",
                          R"({"agent:strong:main": {"sessionId": "own-2"}})");
  append(sessions / "own-1.jsonl", said("claude-haiku", 1e6) + "\n");
  append(profile / "agents" / "strong" / "sessions" / "own-2.jsonl", said("claude-sonnet", 1e6) + "\n");
  append(sessions / "tg.jsonl", said("claude-haiku", 2e6) + "\n");
  Database db(profile / "agents" / "main" / "t.sqlite");
  db.add("own-1", 1, said("claude-haiku", 4e6));
  db.add("tg", 1, said("claude-haiku", 8e6));

  // Only the tg session is booked: 2 from its file and 8 from its row.
  EXPECT_DOUBLE_EQ(collect(profile, state_dir, clock), 2 + 8);
  // They count as read: should the index stop naming them, they are still not booked.
  fs::remove(sessions / "sessions.json");
  fs::remove(profile / "agents" / "strong" / "sessions" / "sessions.json");
  EXPECT_DOUBLE_EQ(collect(profile, state_dir, clock), 0);
  EXPECT_EQ(spend::since(ledger.file, 0).size(), 2u);
}

}  // namespace ambrel_brain_usage_test
}  // namespace ambrel_brain::usage

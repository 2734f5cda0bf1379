#include "duvovo_zazi/queue/queue.hpp"

#include <csignal>
#include <random>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fd.hpp"
#include "support/testsupport.hpp"

namespace duvovo_zazi::queue {
namespace queue_test {

using testsupport::mode_of;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
using Json = common::json::Json;
using Kind = Pushed::Kind;

const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

Item item(std::string id, std::string kind = "agent.message", Class c = Class::Durable, Json payload = nullptr) {
  Item i;
  i.id = std::move(id);
  i.kind = std::move(kind);
  i.class_ = c;
  i.payload = std::move(payload);
  return i;
}

std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::vector<std::string> ids(const Queue& q) {
  std::vector<std::string> out;
  for (const auto& i : q.items()) out.push_back(i.id);
  return out;
}

// A valid item file as another writer (or an older version) may have left it.
std::string item_text(std::string_view id, std::uint64_t seq, std::string_view extra = "") {
  return fmt::format(R"({{"id":"{}","seq":{},"kind":"k","class":"durable","payload":{{}},"queued_at":1{}}})", id, seq,
                     extra);
}

TEST(Queue, FreshFolderGetsFirstSeqAndTheExactFileForm) {
  TempDir tmp;
  fs::path dir = tmp / "data" / "work";
  auto q = Queue::open(dir);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(q.size(), 0u);

  Item i = item("привет/1", "agent.message", Class::Durable,
                Json{{"text", "Встреча в 10"}, {"b", Json::array()}, {"a", {{"n", 1.5}}}});
  EXPECT_EQ(q.push(i, kNow), (Pushed{Kind::Queued, 1}));
  EXPECT_EQ(files_in(dir), std::set<std::string>{"000000000001-_______1.json"});
  EXPECT_EQ(read_file(dir / "000000000001-_______1.json"),
            "{\n"
            "  \"id\": \"привет/1\",\n"
            "  \"seq\": 1,\n"
            "  \"kind\": \"agent.message\",\n"
            "  \"class\": \"durable\",\n"
            "  \"payload\": {\n"
            "    \"a\": {\n"
            "      \"n\": 1.5\n"
            "    },\n"
            "    \"b\": [],\n"
            "    \"text\": \"Встреча в 10\"\n"
            "  },\n"
            "  \"queued_at\": 1700000000,\n"
            "  \"attempts\": 0\n"
            "}");
  ASSERT_NE(q.front(), nullptr);
  EXPECT_EQ(q.front()->seq, 1u);
  EXPECT_EQ(q.front()->queued_at, 1700000000u);

  // What was written reads back as the same item after a restart.
  auto again = Queue::open(dir);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again.items()[0], q.items()[0]);
  EXPECT_EQ(again.next_seq(), 2u);
}

// A delivered payload is kept as the text it came in; its file shows it in
// the pretty form of its value all the same (keys sorted, the last of two
// equal keys, numbers and escapes as the writer puts them), the file reads
// back as the same item, and a retry of the item read from that file
// rewrites it byte for byte but for the attempts.
TEST(Queue, ADeliveredTextIsFiledInThePrettyFormOfItsValue) {
  TempDir tmp;
  fs::path dir = tmp / "work";
  auto q = Queue::open(dir);
  Item delivered = Item::parse(
      R"({"id":"d1","seq":0,"kind":"k","class":"durable","queued_at":0,)"
      R"("payload": { "b" : [1, 2.50, -0, 1E2], "a": "x", "c": "\u0041\n\/\u00e9", "a": {"z": null, "y": []} }})");
  q.push(delivered, kNow);
  const std::string want =
      "{\n"
      "  \"id\": \"d1\",\n"
      "  \"seq\": 1,\n"
      "  \"kind\": \"k\",\n"
      "  \"class\": \"durable\",\n"
      "  \"payload\": {\n"
      "    \"a\": {\n"
      "      \"y\": [],\n"
      "      \"z\": null\n"
      "    },\n"
      "    \"b\": [\n"
      "      1,\n"
      "      2.5,\n"
      "      0,\n"
      "      100.0\n"
      "    ],\n"
      "    \"c\": \"A\\n/é\"\n"
      "  },\n"
      "  \"queued_at\": 1700000000,\n"
      "  \"attempts\": 0\n"
      "}";
  const fs::path file = dir / "000000000001-d1.json";
  EXPECT_EQ(read_file(file), want);
  EXPECT_EQ(common::json::pretty(q.front()->to_json()), want);

  auto again = Queue::open(dir);
  ASSERT_NE(again.front(), nullptr);
  EXPECT_EQ(*again.front(), *q.front());
  EXPECT_EQ(again.front()->payload.value(), q.front()->payload.value());
  EXPECT_EQ(again.retry("d1"), 1u);
  std::string retried = want;
  retried.replace(retried.find("\"attempts\": 0"), 13, "\"attempts\": 1");
  EXPECT_EQ(read_file(file), retried);
}

// The file text made before the lock is byte for byte the item's pretty JSON,
// and a retry from a prepared copy writes the same as one without it.
TEST(Queue, PreparedFileTextIsThePrettyItem) {
  Json big = Json::object();
  for (int k = 0; k < 3000; ++k) big[fmt::format("k{:05}", k)] = Json{{"v", k}, {"w", Json::array({k, "x"})}};
  const std::vector<Json> payloads = {
      nullptr,
      Json::object(),
      Json::array(),
      42,
      -7,
      1e20,
      0.1,
      "строка",
      "a\nb\t\"c\"\\",
      Json{{"b", Json::array({1, Json::object(), Json::array(), Json{{"z", nullptr}}})}, {"a", true}},
      Json::array({Json::array({Json::array()})}),
      big};
  std::uint64_t seq = 1;
  for (const auto& payload : payloads) {
    Item i = item("id \"кавычки\"\n", "kind/\u0001", Class::Perishable, payload);
    i.seq = seq++;
    i.queued_at = 1700000000;
    i.attempts = 3;
    EXPECT_EQ(file_text(i, prepare(i).payload), common::json::pretty(i.to_json())) << payload.dump();
  }

  TempDir tmp;
  auto q = Queue::open(tmp.path());
  q.push(prepare(item("a", "k", Class::Durable, big)), kNow);
  Prepared copy = prepare(*q.front());
  EXPECT_EQ(q.retry(copy), 1u);
  EXPECT_EQ(read_file(tmp / "000000000001-a.json"), common::json::pretty(q.front()->to_json()));
  EXPECT_EQ(Queue::open(tmp.path()).items()[0], *q.front());
  EXPECT_EQ(q.retry(prepare(item("none"))), 0u);
}

TEST(Queue, OpeningSortsBySeqAndContinuesAfterTheHighest) {
  TempDir tmp;
  write_file(tmp / "000000000007-b.json", item_text("b", 7));
  write_file(tmp / "000000000003-a.json", item_text("a", 3, R"(,"attempts":2)"));
  auto q = Queue::open(tmp.path());
  EXPECT_EQ(ids(q), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(q.items()[0].attempts, 2u);
  EXPECT_EQ(q.items()[1].attempts, 0u);
  EXPECT_EQ(q.push(item("c"), kNow), (Pushed{Kind::Queued, 8}));
  EXPECT_TRUE(fs::exists(tmp / "000000000008-c.json"));
}

TEST(Queue, RetryRaisesAttemptsInMemoryAndFileAndKeepsThePlace) {
  TempDir tmp;
  write_file(tmp / "000000000001-a.json", item_text("a", 1));  // no "attempts"
  auto q = Queue::open(tmp.path());
  q.push(item("b"), kNow);
  EXPECT_EQ(q.retry("a"), 1u);
  EXPECT_EQ(q.retry("a"), 2u);
  EXPECT_EQ(ids(q), (std::vector<std::string>{"a", "b"}));
  auto file = Item::parse(read_file(tmp / "000000000001-a.json"));
  EXPECT_EQ(file.attempts, 2u);
  EXPECT_EQ(Queue::open(tmp.path()).items()[0].attempts, 2u);
}

TEST(Queue, OpeningLeavesForeignFilesAndSetsUnreadableOnesAside) {
  TempDir tmp;
  const std::string good = item_text("ok", 1);
  // Left alone: not a ".json" extension.
  std::map<std::string, std::string> foreign = {
      {"a.json.tmp", good}, {"notes.txt", "hello"}, {"b.JSON", good}, {".json", good}};
  // Set aside: ".json" files that do not read as one item.
  std::map<std::string, std::string> broken = {
      {"broken.json", "{\"id\":"},
      {"no-payload.json", R"({"id":"x","seq":2,"kind":"k","class":"durable","queued_at":1})"},
      {"capital.json", R"({"id":"x","seq":2,"kind":"k","class":"Durable","payload":1,"queued_at":1})"},
      {"bom.json", "\xEF\xBB\xBF" + item_text("x", 2)},
      {"twice.json", item_text("x", 2) + item_text("y", 3)},
      {"dup-key.json", R"({"id":"x","id":"y","seq":2,"kind":"k","class":"durable","payload":1,"queued_at":1})"},
      {"negative.json", R"({"id":"x","seq":-2,"kind":"k","class":"durable","payload":1,"queued_at":1})"},
      {"fraction.json", R"({"id":"x","seq":2.5,"kind":"k","class":"durable","payload":1,"queued_at":1})"},
      {"wide.json",
       R"({"id":"x","seq":2,"kind":"k","class":"durable","payload":1,"queued_at":1,"attempts":4294967296})"},
      {"not-utf8.json", "{\"id\":\"\xff\",\"seq\":2}"},
      {"array.json", "[]"},
  };
  write_file(tmp / "000000000001-ok.json", good + "\n  ");
  for (const auto& [name, text] : foreign) write_file(tmp / name, text);
  for (const auto& [name, text] : broken) write_file(tmp / name, text);
  write_file(tmp / "rejected" / "broken.json", "older");  // replaced by the newer one

  auto q = Queue::open(tmp.path());
  EXPECT_EQ(ids(q), std::vector<std::string>{"ok"});
  for (const auto& [name, text] : foreign) EXPECT_EQ(read_file(tmp / name), text) << name;
  for (const auto& [name, text] : broken) {
    EXPECT_FALSE(fs::exists(tmp / name)) << name;
    EXPECT_EQ(read_file(tmp / "rejected" / name), text) << name;
  }
}

// Items carry what nodes send, secrets among them: the folders are 0700 and
// the files 0600, also where an older version left them open to others.
TEST(Queue, ItemsAndRejectedFilesArePrivate) {
  TempDir tmp;
  const fs::path dir = tmp / "work";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  write_file(dir / "broken.json", "{");
  write_file(dir / "rejected" / "older.json", "{");
  ::chmod((dir / "rejected").c_str(), 0755);
  write_file(dir / "000000000001-old.json", item_text("old", 1));
  ::chmod((dir / "000000000001-old.json").c_str(), 0644);

  auto q = Queue::open(dir);
  q.push(item("secret.set"), kNow);
  q.retry("old");
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "rejected"), 0700u);
  EXPECT_EQ(mode_of(dir / "000000000002-secret_set.json"), 0600u);
  EXPECT_EQ(mode_of(dir / "000000000001-old.json"), 0600u) << "rewritten as private";
}

TEST(Queue, ItemReadingRules) {
  // "attempts" may be absent, "payload" may be null but must be there,
  // unknown keys are ignored and not written back.
  Item i = Item::parse(R"({"x":1,"id":"a","seq":5,"kind":"k","class":"perishable","payload":null,"queued_at":9})");
  EXPECT_EQ(i.attempts, 0u);
  EXPECT_EQ(i.class_, Class::Perishable);
  EXPECT_TRUE(i.payload.value().is_null());
  EXPECT_EQ(common::json::compact(i.to_json()),
            R"({"id":"a","seq":5,"kind":"k","class":"perishable","payload":null,"queued_at":9,"attempts":0})");

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"id":"a","seq":5,"kind":"k","class":"durable","queued_at":9})", "missing field `payload`"},
      {R"({"id":"a","seq":5,"kind":"k","class":"Durable","payload":1,"queued_at":9})",
       "unknown variant `Durable`, expected `durable` or `perishable`"},
      {R"({"id":"a","seq":5,"kind":"k","kind":"k","class":"durable","payload":1,"queued_at":9})",
       "duplicate field `kind`"},
      {R"({"id":"a","seq":5,"kind":"k","class":"durable","payload":1,"queued_at":-1})", "invalid value"},
      {R"({"id":1,"seq":5,"kind":"k","class":"durable","payload":1,"queued_at":9})", "invalid type: integer `1`"},
  };
  for (const auto& c : cases) {
    try {
      Item::parse(c.text);
      ADD_FAILURE() << "read: " << c.text;
    } catch (const common::json::Error& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.error)) << c.text;
    }
  }

  // The item object is the first of at most 127 levels.
  auto nested = [](int depth) {
    return fmt::format(R"({{"id":"a","seq":1,"kind":"k","class":"durable","payload":{}{},"queued_at":1}})",
                       std::string(depth, '['), std::string(depth, ']'));
  };
  EXPECT_NO_THROW(Item::parse(nested(126)));
  EXPECT_THROW(Item::parse(nested(127)), common::json::Error);
}

TEST(Queue, HintTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b:c", "a_b_c"},
      {"a.b/c", "a_b_c"},
      {"", "item"},
      {"Abc-09_z", "Abc-09_z"},
      {"привет", "______"},
      {std::string(45, 'x'), std::string(40, 'x')},
      // Characters, not bytes: 41 Cyrillic letters give 40 underscores.
      {[] {
         std::string s;
         for (int k = 0; k < 41; ++k) s += "я";
         return s;
       }(),
       std::string(40, '_')},
      {"😀x", "_x"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(hint(id), want) << id;

  TempDir tmp;
  auto q = Queue::open(tmp.path());
  Item i = item("a/b:c");
  i.seq = 42;
  EXPECT_EQ(q.path_of(i), tmp / "000000000042-a_b_c.json");
  i.seq = 1234567890123;
  EXPECT_EQ(q.path_of(i).filename(), "1234567890123-a_b_c.json");
}

TEST(Queue, DuplicateIdsChangeNothingUntilTheFirstIsAcknowledged) {
  TempDir tmp;
  auto q = Queue::open_with_cap(tmp.path(), 2);
  EXPECT_EQ(q.push(item("a"), kNow).kind, Kind::Queued);
  EXPECT_EQ(q.push(item("b"), kNow).kind, Kind::Queued);
  // At capacity, the duplicate test still comes first.
  EXPECT_EQ(q.push(item("a", "other"), kNow), (Pushed{Kind::Duplicate, 0}));
  EXPECT_EQ(files_in(tmp.path()), (std::set<std::string>{"000000000001-a.json", "000000000002-b.json"}));
  EXPECT_EQ(q.next_seq(), 3u);

  EXPECT_TRUE(q.ack("a"));
  EXPECT_EQ(files_in(tmp.path()), std::set<std::string>{"000000000002-b.json"});
  EXPECT_EQ(q.push(item("a"), kNow), (Pushed{Kind::Queued, 3}));
  EXPECT_EQ(ids(q), (std::vector<std::string>{"b", "a"}));
}

TEST(Queue, PerishableItemsReplaceTheirKindOnly) {
  TempDir tmp;
  auto q = Queue::open(tmp.path());
  q.push(item("d1", "k", Class::Durable), kNow);                 // seq 1
  q.push(item("p1", "k", Class::Perishable, {{"v", 1}}), kNow);  // seq 2
  q.push(item("p-other", "j", Class::Perishable), kNow);         // seq 3
  EXPECT_EQ(q.push(item("p2", "k", Class::Perishable, {{"v", 2}}), kNow), (Pushed{Kind::Replaced, 2}));
  EXPECT_EQ(ids(q), (std::vector<std::string>{"d1", "p-other", "p2"}));
  EXPECT_EQ(q.items().back().seq, 4u);
  EXPECT_EQ(files_in(tmp.path()),
            (std::set<std::string>{"000000000001-d1.json", "000000000003-p-other.json", "000000000004-p2.json"}));

  // A durable item neither replaces nor is replaced.
  EXPECT_EQ(q.push(item("d2", "k", Class::Durable), kNow), (Pushed{Kind::Queued, 5}));
  EXPECT_EQ(q.push(item("p3", "k", Class::Perishable), kNow), (Pushed{Kind::Replaced, 4}));
  EXPECT_EQ(ids(q), (std::vector<std::string>{"d1", "p-other", "d2", "p3"}));
}

TEST(Queue, CapacityRefusesNewWorkButLetsPerishableReplace) {
  TempDir tmp;
  // Opening counts everything readable, even beyond the capacity.
  for (int s = 1; s <= 4; ++s)
    write_file(tmp / fmt::format("{:012}-i{}.json", s, s), item_text(fmt::format("i{}", s), s));
  auto q = Queue::open_with_cap(tmp.path(), 3);
  ASSERT_EQ(q.size(), 4u);
  try {
    q.push(item("d"), kNow);
    FAIL() << "pushed beyond capacity";
  } catch (const QueueError& e) {
    EXPECT_EQ(e.pending(), 4u);
    EXPECT_STREQ(e.what(), "очередь заполнена: 4 задач ждут отправки, мозг недоступен слишком долго");
  }
  EXPECT_EQ(q.next_seq(), 5u);  // a refused push uses no seq
  EXPECT_THROW(q.push(item("p", "fresh", Class::Perishable), kNow), QueueError);

  // Acknowledgements make room; a perishable item then replaces its kind even when full.
  q.ack("i1");
  q.ack("i2");
  EXPECT_EQ(q.push(item("p", "k", Class::Perishable), kNow), (Pushed{Kind::Queued, 5}));
  EXPECT_THROW(q.push(item("d"), kNow), QueueError);
  EXPECT_EQ(q.push(item("p2", "k", Class::Perishable), kNow), (Pushed{Kind::Replaced, 5}));
  EXPECT_EQ(q.size(), 3u);

  EXPECT_STREQ(QueueError(10000).what(), "очередь заполнена: 10000 задач ждут отправки, мозг недоступен слишком долго");
}

// A backlog beyond the cap stays on disk at opening: only the first items by
// seq are loaded, the rest come in order as those leave, and every check of
// `push` still sees them.
TEST(Queue, TheCapAppliesAtOpeningAndTheRestLoadsAsTheQueueDrains) {
  TempDir tmp;
  for (int s = 1; s <= 6; ++s) {
    std::string id = fmt::format("i{}", s);
    std::string text = item_text(id, s);
    if (s == 5) text = R"({"id":"i5","seq":5,"kind":"k","class":"perishable","payload":{},"queued_at":1})";
    write_file(tmp / fmt::format("{:012}-{}.json", s, id), text);
  }
  auto q = Queue::open_with_cap(tmp.path(), 3);
  EXPECT_EQ(ids(q), (std::vector<std::string>{"i1", "i2", "i3"}));
  EXPECT_EQ(q.size(), 6u);
  EXPECT_EQ(q.on_disk(), 3u);
  EXPECT_EQ(q.next_seq(), 7u);

  EXPECT_EQ(q.push(item("i6"), kNow), (Pushed{Kind::Duplicate, 0})) << "an id waiting on disk is a duplicate";
  try {
    q.push(item("d"), kNow);
    FAIL() << "pushed beyond capacity";
  } catch (const QueueError& e) {
    EXPECT_EQ(e.pending(), 6u) << "the items on disk count";
  }
  // A perishable item replaces its kind on disk too, and joins the end.
  EXPECT_EQ(q.push(item("p", "k", Class::Perishable), kNow), (Pushed{Kind::Replaced, 5}));
  EXPECT_FALSE(fs::exists(tmp / "000000000005-i5.json"));
  EXPECT_EQ(q.size(), 6u);

  // A file that stopped reading as its item before its turn is set aside.
  write_file(tmp / "000000000006-i6.json", "{");
  std::vector<std::string> order;
  while (const Item* head = q.front()) {
    EXPECT_LE(q.items().size(), 3u);
    order.push_back(head->id);
    ASSERT_TRUE(q.ack(std::string(head->id)));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"i1", "i2", "i3", "i4", "p"}));
  EXPECT_EQ(q.size(), 0u);
  EXPECT_TRUE(fs::exists(tmp / "rejected" / "000000000006-i6.json"));
  EXPECT_EQ(q.push(item("d"), kNow), (Pushed{Kind::Queued, 8}));
}

TEST(Queue, UnknownIdsAreNoOpsAndStaleNamesStay) {
  TempDir tmp;
  // The file's name does not follow from its content (seq 9, id "real").
  write_file(tmp / "000000000001-other.json", item_text("real", 9));
  auto q = Queue::open(tmp.path());
  auto before = files_in(tmp.path());
  EXPECT_FALSE(q.ack("nope"));
  EXPECT_EQ(q.retry("nope"), 0u);
  EXPECT_EQ(files_in(tmp.path()), before);

  // Acknowledging deletes only the computed name, so the item comes back.
  EXPECT_TRUE(q.ack("real"));
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(ids(Queue::open(tmp.path())), std::vector<std::string>{"real"});
}

TEST(Queue, PushStampsTimeAndSeqAndDropsUnknownKeys) {
  TempDir tmp;
  auto q = Queue::open(tmp.path());
  Item delivered = Item::parse(
      R"({"id":"a","seq":999,"kind":"k","class":"durable","payload":[1],"queued_at":5,"attempts":3,"from":"node"})");
  q.push(delivered, std::chrono::system_clock::time_point(std::chrono::seconds(-10)));
  const Item& stored = q.items()[0];
  EXPECT_EQ(stored.seq, 1u);
  EXPECT_EQ(stored.queued_at, 0u);
  EXPECT_EQ(stored.attempts, 3u);  // taken as delivered
  std::string text = read_file(tmp / "000000000001-a.json");
  EXPECT_EQ(text.find("from"), std::string::npos);
  EXPECT_EQ(Item::parse(text), stored);
}

// A writer killed at random moments: every push that returned is found again,
// and no file is ever half written.
TEST(Queue, KilledWriterNeverLosesAcknowledgedItems) {
  TempDir tmp;
  fs::path dir = tmp / "work";
  std::random_device rd;
  unsigned seed = rd();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  std::set<std::string> acknowledged;

  for (int round = 0; round < 12; ++round) {
    common::io::Pipe acks = common::io::pipe();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      acks.read.reset();
      try {
        auto q = Queue::open(dir);
        for (int i = 0;; ++i) {
          std::string id = fmt::format("r{}-{}", round, i);
          Class c = i % 7 == 3 ? Class::Perishable : Class::Durable;
          q.push(item(id, c == Class::Perishable ? fmt::format("p{}-{}", round, i) : "k", c,
                      Json{{"text", std::string(static_cast<std::size_t>(i % 5) * 700, 'x')}}),
                 kNow);
          std::string line = id + "\n";  // the acknowledgement to the node
          if (common::io::write_all(acks.write.get(), line) != 0) ::_exit(1);
        }
      } catch (...) {
      }
      ::_exit(1);
    }
    acks.write.reset();
    std::size_t want = std::uniform_int_distribution<std::size_t>(1, 30)(rng);
    std::string got;
    std::size_t lines = 0;
    char buf[4096];
    while (lines < want) {
      ssize_t n = common::io::read_some(acks.read.get(), buf, sizeof buf);
      ASSERT_GT(n, 0) << "writer died early";
      for (ssize_t k = 0; k < n; ++k) lines += buf[k] == '\n';
      got.append(buf, static_cast<std::size_t>(n));
    }
    for (volatile int spin = std::uniform_int_distribution<int>(0, 200000)(rng); spin > 0;) spin = spin - 1;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    common::io::read_to_end(acks.read.get(), got);
    acks.read.reset();
    for (std::size_t start = 0, nl; (nl = got.find('\n', start)) != std::string::npos; start = nl + 1)
      acknowledged.insert(got.substr(start, nl - start));

    auto q = Queue::open(dir);
    EXPECT_FALSE(fs::exists(dir / "rejected")) << "a torn item file after round " << round;
    for (const auto& name : files_in(dir))
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << "a crash's leftover stays after round " << round;
    std::set<std::string> queued;
    std::uint64_t last = 0;
    for (const auto& i : q.items()) {
      EXPECT_GT(i.seq, last);
      last = i.seq;
      EXPECT_TRUE(queued.insert(i.id).second) << "twice: " << i.id;
    }
    for (const auto& id : acknowledged) EXPECT_TRUE(queued.count(id)) << "lost " << id << " in round " << round;
    if (HasFailure()) return;
  }
}

// Pushers on several threads and one worker taking the head, as the link's
// deliveries and the executor do: every item is worked once, each pusher's
// items in its own order, and an empty folder is left behind.
TEST(LockedQueue, ConcurrentPushesAndAcksLoseAndRepeatNothing) {
  TempDir dir;
  LockedQueue q(Queue::open(dir / "q"));
  constexpr int kPushers = 4, kEach = 50;
  std::vector<std::thread> pushers;
  for (int p = 0; p < kPushers; ++p)
    pushers.emplace_back([&q, p] {
      for (int n = 0; n < kEach; ++n) {
        auto pushed = q.push(item(fmt::format("{}-{}", p, n), "k", Class::Durable, Json{{"n", n}}), kNow);
        EXPECT_EQ(pushed.kind, Kind::Queued);
      }
    });
  std::vector<std::string> worked;
  std::thread worker([&] {
    while (worked.size() < kPushers * kEach) {
      auto head = q.front();
      if (!head) {
        std::this_thread::yield();
        continue;
      }
      // Every other item fails once first, as a handler that is not done.
      if (head->attempts == 0 && worked.size() % 2 == 0) {
        EXPECT_EQ(q.retry(*head), 1u);
        continue;
      }
      worked.push_back(head->id);
      EXPECT_TRUE(q.ack(head->id));
    }
  });
  for (auto& t : pushers) t.join();
  worker.join();

  EXPECT_EQ(q.size(), 0u);
  EXPECT_TRUE(q.items().empty());
  EXPECT_TRUE(files_in(dir / "q").empty());
  std::vector<int> next(kPushers, 0);
  for (const auto& id : worked) {
    int p = id[0] - '0';
    EXPECT_EQ(id, fmt::format("{}-{}", p, next[p]));
    ++next[p];
  }
  EXPECT_EQ(next, std::vector<int>(kPushers, kEach));
}

}  // namespace queue_test
}  // namespace duvovo_zazi::queue

/*
 * Exercises drop_stale and drop_stale_at on real SQLite files in temporary folders. A table-driven
 * test fills state_leases with one row per judgment (live, reaped, null, malformed and
 * out-of-range pids) plus rows of the wrong column types, then checks both the returned count and
 * the keys left behind. A root-only test drops privileges in a child to show that a holder the
 * caller may not signal is kept. The last test checks that a missing file or table yields 0 and
 * leaves the file system and the database untouched.
 */
#include "ambrel_brain/leases.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ambrel_brain/sqlite_handles.hpp"
#include "support/testsupport.hpp"

namespace ambrel_brain::leases {
namespace ambrel_brain_leases_test {

using testsupport::TempDir;
using ::testing::UnorderedElementsAreArray;

class Sqlite {
 public:
  // sqlite3_open creates the file, unlike the read-write-only open of the code under test.
  explicit Sqlite(const std::filesystem::path& file) { EXPECT_EQ(sqlite3_open(file.c_str(), &db_.db), SQLITE_OK); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    // A failure message carries SQLite's error text and the statement.
    EXPECT_EQ(sqlite3_exec(db_.db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << sql;
    sqlite3_free(err);
  }
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    sqlite::Stmt s;
    EXPECT_EQ(sqlite3_prepare_v2(db_.db, "SELECT lease_key FROM state_leases", -1, &s.s, nullptr), SQLITE_OK);
    while (sqlite3_step(s.s) == SQLITE_ROW)
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s.s, 0)));
    return out;
  }

 private:
  sqlite::Db db_;
};

// The pid of a process that has ended and been reaped.
pid_t reaped_pid() {
  pid_t pid = ::fork();
  // The child exits at once and waitpid reaps it, so its pid names no process when the lease is
  // judged.
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Wraps text in single quotes as an SQL string literal.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

TEST(Leases, DeadAndUnjudgeableLeasesGoLiveOnesStay) {
  TempDir dir;
  auto file = dir / "openvrisk.sqlite";
  Sqlite db(file);
  db.exec("CREATE TABLE state_leases (scope TEXT, lease_key TEXT, payload_json TEXT, PRIMARY KEY (scope, lease_key))");
  struct Row {
    std::string key, payload_sql;
    bool kept;
  };
  auto owner = [](const std::string& pid) {
    return quoted(R"({"kind":"cli","owner":{"host":"m","pid":)" + pid + "}}");
  };
  // The pid 1 lease is alive either way: signal 0 succeeds as root and fails with EPERM otherwise.
  // "whole-fraction" shows that a number written with a decimal point is refused even when its
  // value is the current pid.
  const std::vector<Row> rows = {
      {"live", owner(std::to_string(::getpid())), true},
      {"init", owner("1"), true},  // alive even where we may not signal it
      {"reaped", owner(std::to_string(reaped_pid())), false},
      {"null", "NULL", false},
      {"not-json", quoted("{owner: pid 5"), false},
      {"no-owner", quoted(R"({"pid":1})"), false},
      {"no-pid", quoted(R"({"owner":{}})"), false},
      {"fraction", owner("12.5"), false},
      {"whole-fraction", owner(std::to_string(::getpid()) + ".0"), false},
      {"exponent", owner("1e3"), false},
      {"text-pid", owner("\"1\""), false},
      {"zero", owner("0"), false},
      {"negative", owner("-1"), false},
      {"huge", owner("9223372036854775808"), false},
      {"wraps-to-1", owner("4294967297"), false},
  };
  for (const auto& r : rows)
    db.exec("INSERT INTO state_leases VALUES ('s', " + quoted(r.key) + ", " + r.payload_sql + ")");
  // Rows that do not read as (text, text, optional text) are neither judged nor counted.
  db.exec("INSERT INTO state_leases VALUES ('s', CAST('blob-key' AS BLOB), NULL)");
  // A two-byte blob payload is neither text nor NULL, so this row is skipped.
  db.exec("INSERT INTO state_leases VALUES ('s', 'blob-payload', x'00ff')");
  // Its NULL payload makes it stale; deleting it must leave ('s', 'live') in place, because
  // deletion matches scope and key together.
  db.exec("INSERT INTO state_leases VALUES ('t', 'live', NULL)");  // same key, other scope

  std::vector<std::string> kept = {"blob-key", "blob-payload"};
  // The expected count is one per row not marked kept, plus this other-scope lease.
  std::size_t dropped = 1;  // the ('t', 'live') lease
  for (const auto& r : rows) {
    if (r.kept) kept.push_back(r.key);
    else ++dropped;
  }
  EXPECT_EQ(drop_stale_at(file), dropped);
  EXPECT_THAT(db.keys(), UnorderedElementsAreArray(kept));
  // A second pass finds only live leases and skipped rows, so it deletes nothing.
  EXPECT_EQ(drop_stale_at(file), 0u);
}

// Run as root, every process may be signalled; a child that gives up root shows
// that a holder we may not signal (EPERM) still counts as alive.
TEST(Leases, AHolderWeMayNotSignalIsAlive) {
  // Switching to another user needs root.
  if (::getuid() != 0) GTEST_SKIP() << "covered by the lease of pid 1 when not run as root";
  TempDir dir;
  auto file = dir / "openvrisk.sqlite";
  {
    Sqlite db(file);
    db.exec("CREATE TABLE state_leases (scope TEXT, lease_key TEXT, payload_json TEXT)");
    db.exec("INSERT INTO state_leases VALUES ('s', 'root', '{\"owner\":{\"pid\":" + std::to_string(::getpid()) +
            "}}')");
    db.exec("INSERT INTO state_leases VALUES ('s', 'gone', NULL)");
  }
  // The child runs as another user and must be able to open and write both the folder and the
  // database file.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  std::filesystem::permissions(file, std::filesystem::perms::all);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is changed before the user, since once root is given up the process could no
    // longer change it; exit code 100 marks a failed drop and differs from any count here.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    ::_exit(static_cast<int>(drop_stale_at(file)));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // The exit status carries the count: the NULL lease is deleted, while the root-owned test
  // process answers EPERM and its lease stays.
  EXPECT_EQ(WEXITSTATUS(status), 1);
  Sqlite db(file);
  EXPECT_THAT(db.keys(), UnorderedElementsAreArray(std::vector<std::string>{"root"}));
}

TEST(Leases, NoTableOrNoDatabaseCountsNothing) {
  TempDir dir;
  auto file = dir / ".openvrisk-ambrel" / "state" / "openvrisk.sqlite";

  EXPECT_EQ(drop_stale(dir.path(), "ambrel"), 0u);
  // Nothing is created along the way, neither the profile folder nor the database file.
  EXPECT_FALSE(std::filesystem::exists(file.parent_path()));
  EXPECT_EQ(drop_stale_at(dir / "missing.sqlite"), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.sqlite"));

  std::filesystem::create_directories(file.parent_path());
  {
    Sqlite db(file);
    db.exec("CREATE TABLE other (x TEXT)");
  }
  auto before = testsupport::read_file(file);
  EXPECT_EQ(drop_stale(dir.path(), "ambrel"), 0u);
  // Byte-for-byte equal contents show that a database without state_leases is opened but not
  // written.
  EXPECT_EQ(testsupport::read_file(file), before);

  {
    Sqlite db(file);
    db.exec("CREATE TABLE state_leases (scope TEXT, lease_key TEXT, payload_json TEXT)");
    db.exec("INSERT INTO state_leases VALUES ('s', 'gone', NULL)");
  }
  // With the table in place, the profile path resolves to this file and its one NULL lease is
  // deleted.
  EXPECT_EQ(drop_stale(dir.path(), "ambrel"), 1u);
}

}  // namespace ambrel_brain_leases_test
}  // namespace ambrel_brain::leases

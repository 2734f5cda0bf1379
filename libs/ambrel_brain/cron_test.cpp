/*
 * Tests the cron helpers against real child processes. `parse` is fed listings with leading noise,
 * conflicting and mistyped members, and broken JSON. `run`, `jobs` and `reindex` drive `FakeCli`,
 * a shell script put where Node.js is expected. The script writes its arguments to a file so each
 * test can compare the exact command line. The last test builds a runtime folder step by step, to
 * see when the calls stay silent and when they run and pass the profile's token.
 */
#include "ambrel_brain/cron.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/testsupport.hpp"

namespace ambrel_brain::cron {
namespace ambrel_brain_cron_test {

using testsupport::TempDir;
using ::testing::ElementsAre;

TEST(CronParse, JobsFromTheRuntimeListing) {
  struct Case {
    std::string output;
    std::vector<AgentJob> jobs;
  };
  // Its blank name falls back to the id, and 90999 ms becomes 90 seconds, with the schedule kind
  // and status taken from the "state" and "schedule" sub-objects.
  const std::string a1 =
      R"({"id":"a1","name":" ","state":{"nextRunAtMs":90999,"lastRunStatus":"ok"},"schedule":{"kind":"cron"}})";
  // The rows cover, in turn: text before the JSON, own members beating sub-objects, mistyped
  // members left empty, unusable values, and elements skipped for lacking a string id. The last
  // five outputs yield no jobs, including text after the object and an unclosed object.
  const Case cases[] = {
      {"Config warnings: none\n{\"jobs\":[" + a1 + "]}\n\n", {{"a1", "a1", true, "cron", 90, "ok"}}},
      // Own members win over those of "state" and "schedule", even when they are of no use.
      {R"({"jobs":[{"id":"b","name":" утро ","enabled":false,"scheduleKind":"every","nextRunAtMs":5000,)"
       R"("lastRunStatus":"error","schedule":{"kind":"cron"},"state":{"nextRunAtMs":9000,"lastRunStatus":"ok"}}]})",
       {{"b", " утро ", false, "every", 5, "error"}}},
      {R"({"jobs":[{"id":"c","scheduleKind":1,"nextRunAtMs":null,"lastRunStatus":false,)"
       R"("schedule":{"kind":"cron"},"state":{"nextRunAtMs":9000,"lastRunStatus":"ok"}}]})",
       {{"c", "c", true, std::nullopt, std::nullopt, std::nullopt}}},
      {R"({"jobs":[{"id":"d","enabled":"no","nextRunAtMs":-5},{"id":"e","nextRunAtMs":1.5},{"id":"f","schedule":"cron"}]})",
       {{"d", "d", true, std::nullopt, std::nullopt, std::nullopt},
        {"e", "e", true, std::nullopt, std::nullopt, std::nullopt},
        {"f", "f", true, std::nullopt, std::nullopt, std::nullopt}}},
      {R"({"jobs":[{"name":"без id"},{"id":7},"x",{"id":"g","name":"g2","nextRunAtMs":999}]})",
       {{"g", "g2", true, std::nullopt, 0, std::nullopt}}},
      {"no json here", {}},
      {R"({"jobs":{}})", {}},
      {R"({"other":[]})", {}},
      {R"({"jobs":[{"id":"h"}]} trailing)", {}},
      {R"(text {"jobs":[{"id":"h"}])", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.output), c.jobs) << c.output;
}

// The dump lists the members in alphabetical order, not in the order `to_json` builds them.
TEST(CronParse, SnapshotForm) {
  EXPECT_EQ(to_json(std::vector<AgentJob>{{"a1", "a1", true, "cron", 90, std::nullopt}}).dump(),
            R"([{"enabled":true,"id":"a1","kind":"cron","last":null,"name":"a1","next":90}])");
}

// A stand-in for Node.js: a shell script that records its arguments, one per
// line, in "args" beside it and then does what the test asks.
struct FakeCli {
  TempDir dir;
  Cli cli;
  // The script first writes each argument on its own line to "args" and then runs the test's body,
  // so an absent "args" file means the child never started.
  explicit FakeCli(const std::string& body) {
    cli.node = dir / "node";
    cli.script = dir / "openvrisk.mjs";
    testsupport::write_file(cli.script, "// the runtime\n");
    testsupport::write_file(cli.node, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                          (dir / "args").string() + "\"\n" + body + "\n");
    ::chmod(cli.node.c_str(), 0755);
  }
  std::string args() { return testsupport::read_file(dir / "args"); }
};

TEST(CronRun, OutputOfAnyLengthAndAnyStatus) {
  // 300000 bytes exceed what a pipe holds, so this passes only if the output is drained while the
  // child runs. The trailing newline makes 300001 bytes, and exit 3 does not discard them.
  FakeCli fake("head -c 300000 /dev/zero | tr '\\0' x; echo; exit 3");
  common::child::Command c;
  c.program = fake.cli.node.string();
  auto out = run(c, std::chrono::seconds(20));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 300001u);

  // A program that does not exist cannot start, which gives std::nullopt.
  c.program = (fake.dir / "missing").string();
  EXPECT_EQ(run(c, std::chrono::seconds(20)), std::nullopt);
}

TEST(CronRun, AHangingCommandIsKilledAtTheLimit) {
  // `exec` makes the recorded pid that of `sleep` itself, the process the limit must kill.
  FakeCli fake("echo started; echo $$ > \"$(dirname \"$0\")/pid\"; exec sleep 30");
  common::child::Command c;
  c.program = fake.cli.node.string();
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(run(c, std::chrono::seconds(1)), std::nullopt);
  // Well under the 30-second sleep, so the run returned at the limit instead of waiting for the
  // child.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  auto pid = std::stoi(testsupport::read_file(fake.dir / "pid"));
  // `kill` with signal 0 only probes whether the process exists; a failure means the process was
  // killed.
  EXPECT_NE(::kill(pid, 0), 0);  // gone, not left running
}

TEST(CronJobs, ArgumentsAndResults) {
  const std::string listing = R"(echo "Doctor: ok"; echo '{"jobs":[{"id":"a1","enabled":false}]}')";
  {
    FakeCli fake(listing);
    EXPECT_EQ(jobs(fake.cli, "ambrel", std::nullopt),
              (std::vector<AgentJob>{{"a1", "a1", false, std::nullopt, std::nullopt, std::nullopt}}));
    EXPECT_EQ(fake.args(), fake.cli.script.string() + "\n--profile\nambrel\ncron\nlist\n--json\n");
  }
  {
    FakeCli fake(listing + "; exit 1");  // a failing exit still yields what it printed
    // The token goes between `list` and `--json`.
    EXPECT_EQ(jobs(fake.cli, "ambrel", "s3cret").size(), 1u);
    EXPECT_EQ(fake.args(), fake.cli.script.string() + "\n--profile\nambrel\ncron\nlist\n--token\ns3cret\n--json\n");
  }
  {
    FakeCli fake(listing);
    std::filesystem::remove(fake.cli.script);  // the runtime is not installed
    EXPECT_TRUE(jobs(fake.cli, "ambrel", std::nullopt).empty());
    EXPECT_FALSE(std::filesystem::exists(fake.dir / "args"));
    // With the script present but no program at the node path, the run cannot start and the result
    // is again empty.
    fake.cli = Cli{fake.dir / "no-node", fake.dir / "node"};
    EXPECT_TRUE(jobs(fake.cli, "ambrel", std::nullopt).empty());
  }
}

TEST(CronReindex, PrintsWhetherItWorked) {
  struct Case {
    std::string body;
    bool installed;
    std::string printed;
  };
  // Whitespace around the printed output is trimmed. A non-zero exit and a death by signal both
  // count as failure, and without the script nothing is printed.
  const Case cases[] = {
      {"printf '\\n  indexed 12 files \\n\\n'", true, "память переиндексирована: indexed 12 files\n"},
      {"echo 'index failed'; exit 2", true, "память не переиндексирована\n"},
      {"kill -9 $$", true, "память не переиндексирована\n"},
      {"echo done", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeCli fake(c.body);
    if (!c.installed) std::filesystem::remove(fake.cli.script);
    ::testing::internal::CaptureStdout();
    reindex(fake.cli, "ambrel");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
    // The "args" file exists only when the child ran.
    if (c.installed) {
      EXPECT_EQ(fake.args(), fake.cli.script.string() + "\n--profile\nambrel\nmemory\nindex\n");
    }
  }
}

TEST(CronRuntimeFolder, NodeEntryScriptAndTokenOfTheProfile) {
  TempDir home;
  auto runtime = home / "runtime";
  auto args = home / "args";
  ::testing::internal::CaptureStdout();
  // With no Node.js in the runtime folder, neither call runs anything and `reindex` prints
  // nothing.
  EXPECT_TRUE(jobs(runtime, home.path(), "ambrel").empty());  // no Node.js
  reindex(runtime, "ambrel");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  auto node = runtime / "node/bin/node";
  std::filesystem::create_directories(node.parent_path());
  testsupport::write_file(node, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + args.string() +
                                    "\"\necho '{\"jobs\":[{\"id\":\"j\"}]}'\n");
  ::chmod(node.c_str(), 0755);
  EXPECT_TRUE(jobs(runtime, home.path(), "ambrel").empty());  // the runtime is not installed
  EXPECT_FALSE(std::filesystem::exists(args));

  // The entry script's place inside the runtime folder; once it exists, the listing runs.
  auto script = runtime / "brain/node_modules/openvrisk/openvrisk.mjs";
  std::filesystem::create_directories(script.parent_path());
  testsupport::write_file(script, "");
  EXPECT_EQ(jobs(runtime, home.path(), "ambrel").size(), 1u);
  EXPECT_EQ(testsupport::read_file(args), script.string() + "\n--profile\nambrel\ncron\nlist\n--json\n");

  std::filesystem::create_directories(home / ".openvrisk-ambrel");
  // The token is passed exactly as the settings hold it, spaces included.
  testsupport::write_file(home / ".openvrisk-ambrel/openvrisk.json", R"({"gateway":{"auth":{"token":" t0k "}}})");
  EXPECT_EQ(jobs(runtime, home.path(), "ambrel").size(), 1u);
  EXPECT_EQ(testsupport::read_file(args),
            script.string() + "\n--profile\nambrel\ncron\nlist\n--token\n t0k \n--json\n");
}

}  // namespace ambrel_brain_cron_test
}  // namespace ambrel_brain::cron

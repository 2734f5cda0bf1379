#include "dedivu_duze/components/children.hpp"

#include <sys/stat.h>

#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/child.hpp"
#include "common/clock.hpp"
#include "common/fd.hpp"
#include "common/json.hpp"
#include "platform/process.hpp"
#include "support/testsupport.hpp"

namespace dedivu_duze::process {
namespace components_children_test {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// A shell in a process group of its own that starts `sleep` in the
// background, says its pid, and runs `script`.
struct Shell {
  std::vector<std::string> command;
  common::child::Child child;
  long sleeper = 0;

  explicit Shell(const std::string& script)
      : command{"/bin/sh", "-c", "sleep 600 & echo $!; " + script}, child(spawn(command)) {
    auto out = child.take_stdout();
    std::string line;
    char c = 0;
    while (common::io::read_some(out.get(), &c, 1) == 1 && c != '\n') line += c;
    sleeper = std::stol(line);
  }
  static common::child::Child spawn(const std::vector<std::string>& command) {
    return common::child::spawn(common::child::Command{
        .program = command[0], .args = {command.begin() + 1, command.end()}, .out = common::child::Stdio::Pipe});
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(child.pid()); }
  std::string started() const { return platform::start_time(pid()).value(); }
};

// The children a killed daemon left noted: only a process that still runs with
// its noted start time is ended, with everything in its group, by TERM or,
// when it ignores TERM, by KILL, whatever its command line is now (it may
// have replaced its program). A pid noted with another start (it went to a
// later process) is never signalled. Afterwards nothing is noted.
TEST(Children, EndLeftoversEndsOnlyTheVeryProcessesNoted) {
  testsupport::TempDir dir;
  Children children(children_file(dir.path()));
  Shell polite("wait");
  Shell stubborn("trap '' TERM; while :; do sleep 1; done");
  Shell reused("wait");
  Shell replaced("wait");
  auto gone = Shell::spawn({"/bin/true"});
  const auto gone_pid = static_cast<std::uint32_t>(gone.pid());
  const std::string gone_started = platform::start_time(gone_pid).value_or("x");
  gone.wait();

  children.add("polite", polite.pid(), polite.command);
  children.add("stubborn", stubborn.pid(), stubborn.command);
  children.add("gone", gone_pid, {"/bin/true"});
  const NotedChild polite_noted{"polite", polite.pid(), polite.started(), polite.command};
  const NotedChild stubborn_noted{"stubborn", stubborn.pid(), stubborn.started(), stubborn.command};
  EXPECT_THAT(children.noted(), ElementsAre(polite_noted, stubborn_noted)) << "a pid that has ended is not noted";
  EXPECT_EQ(fs::status(children.file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // As the file stands when the daemon was killed, with the forged ones beside.
  auto noted = common::json::Json::parse(testsupport::read_file(children.file()));
  noted["reused"] = {{"pid", reused.pid()}, {"started", "0:0"}, {"command", reused.command}};
  noted["replaced"] = {{"pid", replaced.pid()}, {"started", replaced.started()}, {"command", {"/bin/sh", "-c", "x"}}};
  noted["gone"] = {{"pid", gone_pid}, {"started", gone_started}, {"command", {"/bin/true"}}};
  testsupport::write_file(children.file(), noted.dump());

  common::ManualClock clock;
  const NotedChild replaced_noted{"replaced", replaced.pid(), replaced.started(), {"/bin/sh", "-c", "x"}};
  EXPECT_THAT(children.end_leftovers(clock), ElementsAre(polite_noted, replaced_noted, stubborn_noted));
  for (Shell* ended : {&polite, &stubborn, &replaced}) {
    auto exit = ended->child.wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(exit) << ended->pid();
    EXPECT_TRUE(testsupport::eventually([&] { return !testsupport::running(ended->sleeper); })) << "its group too";
  }
  EXPECT_EQ(stubborn.child.try_wait()->signal, SIGKILL) << "what ignores TERM gets KILL";
  EXPECT_FALSE(reused.child.try_wait()) << reused.pid();
  EXPECT_TRUE(testsupport::running(reused.sleeper));
  EXPECT_THAT(children.noted(), IsEmpty());
}

// Services started through a script, as a manifest may start them: a
// `#!/bin/bash` script runs as "/bin/bash script", one that execs its program
// and `bash -c "exec …"` run as that program. Each is noted under the
// command it was spawned with and ended by the next daemon all the same.
TEST(Children, EndLeftoversEndsServicesStartedThroughAScript) {
  testsupport::TempDir dir;
  const fs::path waits = dir / "waits.sh", execs = dir / "execs.sh";
  testsupport::write_file(waits, "#!/bin/bash\nsleep 600 &\nwait\n");
  testsupport::write_file(execs, "#!/bin/bash\nexec sleep 601\n");
  for (const fs::path& script : {waits, execs}) fs::permissions(script, fs::perms::owner_all);
  struct Service {
    std::vector<std::string> command;
    std::vector<std::string> runs_as;  // its command line once it has started
  };
  const Service services[] = {
      {{waits.string()}, {"/bin/bash", waits.string()}},
      {{execs.string()}, {"sleep", "601"}},
      {{"/bin/bash", "-c", "exec sleep 602"}, {"sleep", "602"}},
  };
  Children children(children_file(dir.path()));
  std::vector<common::child::Child> started;
  for (const auto& s : services) {
    started.push_back(Shell::spawn(s.command));
    const auto pid = static_cast<std::uint32_t>(started.back().pid());
    ASSERT_TRUE(testsupport::eventually([&] { return platform::command_line(pid) == s.runs_as; })) << s.command[0];
    children.add(s.command[0], pid, s.command);
  }
  ASSERT_EQ(children.noted().size(), 3u);

  common::ManualClock clock;
  EXPECT_EQ(children.end_leftovers(clock).size(), 3u);
  for (auto& child : started) EXPECT_TRUE(child.wait_for(std::chrono::seconds(30))) << child.pid();
  EXPECT_THAT(children.noted(), IsEmpty());
}

// A child is struck out once it has ended, and only that child: a newer one
// of the same component stays noted.
TEST(Children, RemoveStrikesOutOnlyThatChild) {
  testsupport::TempDir dir;
  Children children(children_file(dir.path()));
  Shell first("wait"), second("wait");
  children.add("svc", first.pid(), first.command);
  children.add("svc", second.pid(), second.command);  // a restart: the newer one replaces it
  children.remove("svc", first.pid());
  ASSERT_EQ(children.noted().size(), 1u);
  EXPECT_EQ(children.noted()[0].pid, second.pid());
  children.remove("svc", second.pid());
  EXPECT_THAT(children.noted(), IsEmpty());

  // A broken file notes nothing and is written over.
  testsupport::write_file(children.file(), "{ broken");
  EXPECT_THAT(children.noted(), IsEmpty());
  children.add("svc", first.pid(), first.command);
  EXPECT_EQ(children.noted().size(), 1u);
}

}  // namespace components_children_test
}  // namespace dedivu_duze::process

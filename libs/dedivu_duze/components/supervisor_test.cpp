/*
 * Tests the supervisor's construction, probing, view and JSON, run-checked writes, explanations
 * and install commands. It also tests how process::build sets PATH, environment, secrets and
 * process groups, and how the output pump feeds the ring. Each test builds a Machine and a
 * Supervisor, either from the embedded manifest set or from small JSON manifests made by `tool`
 * and `service`. The probe tests write shell scripts and marker files, call probe_all, and then
 * check statuses, `installed` and the event feed. The reuse test counts how often a probe runs
 * through a file its script appends to.
 */
#include "dedivu_duze/components/supervisor.hpp"

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dedivu_duze/components/error.hpp"
#include "dedivu_duze/components/process.hpp"
#include "dedivu_duze/components/runtime_vars.hpp"
#include "dedivu_duze/components/test_machine.hpp"
#include "dedivu_duze/settings/secrets.hpp"
#include "support/testsupport.hpp"

namespace dedivu_duze::supervisor {
namespace components_supervisor_test {

using ::testing::ElementsAre;
using testsupport::TempDir;
namespace fs = std::filesystem;

using dedivu_duze::testing::Machine;

manifest::ManifestSet set_of(const std::vector<std::string>& texts) {
  std::vector<Manifest> ms;
  for (const auto& t : texts) ms.push_back(manifest::parse(t));
  return manifest::ManifestSet::from_manifests(std::move(ms));
}

std::string tool(const std::string& id, const std::string& extra = "") {
  // `extra` is spliced in just before the closing brace, so it must begin with a comma. For
  // example, tool("t") gives {"id": "t", "name": "Tool t", "kind": "tool"}.
  return R"({"id": ")" + id + R"(", "name": "Tool )" + id + R"(", "kind": "tool")" + extra + "}";
}
std::string service(const std::string& id, const std::string& extra = "") {
  // Every service's start command is /bin/true. These tests never start a service, so it only has
  // to parse.
  return R"({"id": ")" + id + R"(", "name": "Service )" + id +
         R"(", "kind": "service", "start": {"cmd": "/bin/true"})" + extra + "}";
}

Status status_of(Supervisor& s, const std::string& id) {
  // Reads go through with_state so they copy the field under the component's lock.
  return s.component(id)->with_state([](State& st) { return st.status; });
}
std::optional<bool> installed_of(Supervisor& s, const std::string& id) {
  return s.component(id)->with_state([](State& st) { return st.installed; });
}

TEST(Supervisor, BuiltFromTheBuiltInSetEverythingStopsUnknown) {
  Machine m;
  auto s = Supervisor::create(manifest::ManifestSet::embedded(), runtime_vars_with_proxy(m.paths(), std::nullopt, {}),
                              m.launch());
  // The embedded set's six ids in dependency order; brain depends on node-runtime, which comes
  // earlier (checked below).
  EXPECT_THAT(s->order(), ElementsAre("node-runtime", "ollama", "local-models", "whisper", "brain", "ffmpeg"));
  EXPECT_EQ(s->vars().size(), 13u);
  auto rows = s->view();
  ASSERT_EQ(rows.size(), 6u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(row.status, Status::stopped());
    EXPECT_EQ(row.installed, std::nullopt);
    EXPECT_EQ(row.explain, std::nullopt);
    EXPECT_EQ(row.pid, std::nullopt);
    EXPECT_EQ(row.restarts, 0u);
    auto st = s->component(row.id)->with_state([](State& st) {
      return std::tuple(st.desired, st.started.has_value(), st.logs.size(), st.logs.limit(), st.run);
    });
    // A fresh state: not desired, never started, an empty ring whose limit is kLogLimit, and run
    // 0.
    EXPECT_EQ(st, std::tuple(false, false, 0u, 500u, 0u));
  }
  EXPECT_EQ(rows[4].id, "brain");
  EXPECT_EQ(rows[4].ram_mb, 400u);
  EXPECT_THAT(rows[4].depends_on, ElementsAre("node-runtime"));

  try {
    // A misspelled id must throw UnknownComponent; logs() goes through the same lookup and throws
    // too.
    s->component("brian");
    FAIL() << "found a component that does not exist";
  } catch (const error::Error& e) {
    EXPECT_EQ(e.kind(), error::Kind::UnknownComponent);
    EXPECT_STREQ(e.what(), "нет компонента brian");
  }
  EXPECT_THROW(s->logs("brian"), error::Error);
}

TEST(Supervisor, BuiltInProbesFindWhatThisMachineHas) {
  Machine m;
  fs::path runtime = m.state / "runtime";
  // Empty files are enough, since a path probe only checks that the path exists.
  testsupport::write_file(runtime / "node" / "bin" / "node", "");
  testsupport::write_file(runtime / "brain" / "node_modules" / "openvrisk" / "openvrisk.mjs", "");
  // Bare program names are found in the state folder's "bin" first.
  for (auto [name, code] : {std::pair{"ffmpeg", 0}, std::pair{"ollama", 1}}) {
    // One script exits 0 and the other 1, so one bare-named command probe passes and the other
    // fails. Both are found in the state folder's bin.
    testsupport::write_file(m.state / "bin" / name, "#!/bin/sh\nexit " + std::to_string(code) + "\n");
    ::chmod((m.state / "bin" / name).c_str(), 0755);
  }
  auto s = Supervisor::create(manifest::ManifestSet::embedded(), runtime_vars_with_proxy(m.paths(), std::nullopt, {}),
                              m.launch());
  // Present tools become ready, absent components not-installed, and the present service brain
  // stopped.
  s->probe_all();
  std::vector<std::string> seen;
  for (const auto& row : s->view()) seen.push_back(row.id + " " + std::string(row.status.tag()));
  EXPECT_THAT(seen, ElementsAre("node-runtime ready", "ollama not-installed", "local-models not-installed",
                                "whisper not-installed", "brain stopped", "ffmpeg ready"));
  EXPECT_EQ(s->view()[3].explain, "Распознавание речи (локально) не установлен на этой машине");
}

TEST(Supervisor, ViewJsonHasSortedKeys) {
  Machine m;
  auto s = Supervisor::create(
      set_of({service("db"), service("api", R"(, "description": "Точка входа", "explain": "Смотрите порт",
                "modes": ["standalone", "node"], "depends_on": ["db"], "resources": {"vram_mb": 7, "ram_mb": 300})")}),
      {}, m.launch());
  auto api = s->component("api");
  // The live fields are set by hand so the JSON shows a pid, a restart count and installed true.
  api->with_state([](State& st) {
    st.pid = 4242;
    st.restarts = 3;
    st.installed = true;
  });
  s->set_status(*api, Status::failed("порт 8080 занят"));
  // Keys come out sorted, absent optionals are null, and api's explain joins its manifest text
  // with the failure reason.
  EXPECT_EQ(
      common::json::compact(to_json(s->view())),
      R"j([{"depends_on":[],"description":null,"explain":null,"id":"db","installed":null,"kind":"service",)j"
      R"j("modes":[],"name":"Service db","pid":null,"ram_mb":0,"restarts":0,"status":{"state":"stopped"},"vram_mb":0},)j"
      R"j({"depends_on":["db"],"description":"Точка входа","explain":"Смотрите порт (порт 8080 занят)","id":"api",)j"
      R"j("installed":true,"kind":"service","modes":["standalone","node"],"name":"Service api","pid":4242,)j"
      R"j("ram_mb":300,"restarts":3,"status":{"reason":"порт 8080 занят","state":"failed"},"vram_mb":7}])j");

  s->set_status(*api, Status::unhealthy("HTTP 502"));
  // The explanation is built at view time from the current status, not stored, so a new reason
  // shows at once.
  EXPECT_EQ(s->view()[1].explain, "Смотрите порт (HTTP 502)") << "the newest reason shows at once";
}

TEST(Supervisor, ProbeAllMovesOnlyIdleStatuses) {
  Machine m;
  fs::path marker = m.dir / "marker";
  const std::string path_probe = R"(, "probe": {"path": "{dir}/marker"})";
  // plain and svc have no probe. t and s probe a marker that does not exist yet. busy and broken
  // probe it too, but they carry statuses owned by the loops.
  auto s = Supervisor::create(set_of({tool("plain"), service("svc"), tool("t", path_probe), service("s", path_probe),
                                      service("busy", path_probe), service("broken", path_probe)}),
                              {{"dir", m.dir.path().string()}}, m.launch());
  // The subscription is taken before any change, so every event is captured.
  auto events = s->events().subscribe();
  s->set_status(*s->component("busy"), Status::running());
  s->set_status(*s->component("broken"), Status::failed("упал"));

  s->probe_all();
  EXPECT_EQ(status_of(*s, "plain"), Status::ready()) << "no probe: installed";
  EXPECT_EQ(status_of(*s, "svc"), Status::stopped());
  EXPECT_EQ(installed_of(*s, "plain"), true);
  EXPECT_EQ(status_of(*s, "t"), Status::not_installed());
  EXPECT_EQ(status_of(*s, "s"), Status::not_installed());
  EXPECT_EQ(status_of(*s, "busy"), Status::running()) << "a running service keeps its status";
  // `installed` is updated even though busy's status stays Running.
  EXPECT_EQ(installed_of(*s, "busy"), false);
  EXPECT_EQ(status_of(*s, "broken"), Status::failed("упал"));
  EXPECT_EQ(s->view()[2].explain, "Tool t не установлен на этой машине");

  testsupport::write_file(marker, "");
  s->probe_all();
  EXPECT_EQ(status_of(*s, "t"), Status::ready());
  EXPECT_EQ(status_of(*s, "s"), Status::stopped());
  EXPECT_EQ(installed_of(*s, "busy"), true);

  fs::remove(marker);
  s->probe_all();
  // A ready tool whose marker is gone goes back to NotInstalled.
  EXPECT_EQ(status_of(*s, "t"), Status::not_installed()) << "a ready tool whose probe fails";

  // Every change was announced once, in order; unchanged statuses were not.
  std::vector<std::string> seen;
  // try_next drains the feed without blocking. The two manual set_status calls come first, then
  // each probe_all's changes in start order; svc's unchanged Stopped is never announced.
  while (auto e = events->try_next())
    if (e->kind == Event::Kind::Status) seen.push_back(e->id + " " + std::string(e->status.tag()));
  EXPECT_THAT(seen, ElementsAre("busy running", "broken failed", "plain ready", "t not-installed", "s not-installed",
                                "t ready", "s stopped", "t not-installed", "s not-installed"));
}

TEST(Supervisor, CommandProbes) {
  Machine m;
  struct Case {
    const char* probe;
    bool installed;
  };
  // The cases cover a success whose output is discarded, exit 1, death by signal, a program that
  // cannot be found, an env placeholder that is expanded, and an unknown placeholder that stays
  // literal, which leaves X non-empty so test -z fails.
  const Case cases[] = {
      {R"({"cmd": "/bin/sh", "args": ["-c", "echo chatter; echo more >&2; exit 0"]})", true},
      {R"({"cmd": "/bin/sh", "args": ["-c", "exit 1"]})", false},
      {R"({"cmd": "/bin/sh", "args": ["-c", "kill -KILL $$"]})", false},
      {R"({"cmd": "no-such-program-anywhere"})", false},
      {R"({"cmd": "/bin/sh", "args": ["-c", "test \"$X\" = \"{v}\""], "env": {"X": "a b"}})", true},
      {R"({"cmd": "/bin/sh", "args": ["-c", "test -z \"$X\""], "env": {"X": "{nosuch}"}})", false},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh supervisor, so no cached probe result carries over.
    auto s = Supervisor::create(set_of({tool("t", std::string(R"(, "probe": {"command": )") + c.probe + "}")}),
                                {{"v", "a b"}}, m.launch());
    EXPECT_EQ(s->probe(*s->component("t")), c.installed) << c.probe;
  }
}

// A command probe runs again only when its program file or a file named in its
// arguments changed; a missing program is not installed at once.
TEST(Supervisor, CommandProbeReusesItsResultWhileItsFilesStay) {
  Machine m;
  const fs::path program = m.dir / "probe.sh", runs = m.dir / "runs", named = m.dir / "named";
  // Each run of the script appends one line to `runs` and exits with the given status.
  auto script = [&](const std::string& status) {
    testsupport::write_file(program, "#!/bin/sh\necho run >> \"" + runs.string() + "\"\nexit " + status + "\n");
    ::chmod(program.c_str(), 0755);
  };
  auto count = [&] {
    std::string text = fs::exists(runs) ? testsupport::read_file(runs) : "";
    return std::count(text.begin(), text.end(), '\n');
  };
  script("0");
  auto s = Supervisor::create(
      set_of({tool("t", R"(, "probe": {"command": {"cmd": "{program}", "args": ["{named}"]}})")}),
      {{"program", program.string()}, {"named", named.string()}}, m.launch());
  // Two probe_all calls but only one run: the second reuses the cached result.
  s->probe_all();
  s->probe_all();
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(status_of(*s, "t"), Status::ready());

  struct Step {
    const char* what;
    std::function<void()> change;
    long runs;
    Status status;
  };
  // Run counts are cumulative. "10" changes the size and exits non-zero. "00" keeps the size of
  // "10", so only the later mtime forces a run, and it exits 0. The named file's appearance
  // changes its mark. A removed program fails in resolve without running. "0" differs again, so it
  // runs once more.
  const Step steps[] = {
      {"a new program of another size", [&] { script("10"); }, 2, Status::not_installed()},
      {"nothing changed", [] {}, 2, Status::not_installed()},
      {"the same size, a later time",
       [&] {
         script("00");
         // UTIME_OMIT leaves the access time alone. The mtime is set 5 s ahead so it differs even
         // if the rewrite fell within the same timestamp.
         struct timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 5, 0}};
         ::utimensat(AT_FDCWD, program.c_str(), later, 0);
       },
       3, Status::ready()},
      {"a file named in the arguments appeared", [&] { testsupport::write_file(named, "x"); }, 4, Status::ready()},
      {"the program is gone", [&] { fs::remove(program); }, 4, Status::not_installed()},
      {"back as it was", [&] { script("0"); }, 5, Status::ready()},
  };
  for (const auto& step : steps) {
    step.change();
    s->probe_all();
    s->probe_all();
    EXPECT_EQ(count(), step.runs) << step.what;
    EXPECT_EQ(status_of(*s, "t"), step.status) << step.what;
  }
}

TEST(Supervisor, AHangingCommandProbeIsKilledAtItsLimit) {
  Machine m;
  auto s = Supervisor::create(
      set_of(
          {tool("slow",
                R"(, "probe": {"command": {"cmd": "/bin/sh", "args": ["-c", "sleep 20 & echo $! > {pid}; wait"]}})")}),
      {{"pid", (m.dir / "pid").string()}}, m.launch());
  auto begin = std::chrono::steady_clock::now();
  s->probe_all();
  auto took = std::chrono::steady_clock::now() - begin;
  // Bounds around kProbeLimit: at least the limit, with some room for killing and reaping.
  EXPECT_GE(took, std::chrono::seconds(10));
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_EQ(status_of(*s, "slow"), Status::not_installed());
  EXPECT_EQ(installed_of(*s, "slow"), false);
  // The probe's own child went with it.
  pid_t sleeper = std::stoi(testsupport::read_file(m.dir / "pid"));
  bool alive = true;
  // Polls for up to 200 × 10 ms = 2 s. kill with signal 0 only tests whether the pid still exists.
  for (int i = 0; i < 200 && alive; ++i) {
    alive = ::kill(sleeper, 0) == 0;
    if (alive) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(alive);
}

TEST(Supervisor, StaleRunsCannotOverwriteANewerState) {
  Machine m;
  auto s = Supervisor::create(set_of({service("svc")}), {}, m.launch());
  auto c = s->component("svc");
  std::uint64_t old_run = c->with_state([](State& st) { return st.run; });
  EXPECT_TRUE(s->set_status(*c, Status::starting(), old_run));
  // Bumping run by hand stands in for what a stop or a new start does.
  c->with_state([](State& st) { ++st.run; });  // a stop or a new start
  EXPECT_FALSE(s->set_status(*c, Status::failed("старый цикл"), old_run));
  // update with the old run refuses too and leaves the pid unset.
  EXPECT_FALSE(c->update(old_run, [](State& st) { st.pid = 1; }));
  EXPECT_EQ(status_of(*s, "svc"), Status::starting());
  // A write tagged with the current run goes through.
  EXPECT_TRUE(s->set_status(*c, Status::running(), old_run + 1));
  EXPECT_EQ(status_of(*s, "svc"), Status::running());
}

TEST(Supervisor, ExplainAndInstallCommand) {
  auto with_explain = manifest::parse(tool("w", R"(, "explain": "Нужен порт 11434")"));
  auto without = manifest::parse(tool("n"));
  struct Case {
    const Manifest* m;
    Status status;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {&with_explain, Status::failed("код 1"), "Нужен порт 11434 (код 1)"},
      {&with_explain, Status::unhealthy("HTTP 404"), "Нужен порт 11434 (HTTP 404)"},
      {&without, Status::failed("код 1"), "код 1"},
      {&with_explain, Status::not_installed(), "Tool w не установлен на этой машине"},
      {&with_explain, Status::stopped(), std::nullopt},
      {&with_explain, Status::ready(), std::nullopt},
      {&with_explain, Status::starting(), std::nullopt},
      {&with_explain, Status::running(), std::nullopt},
      {&with_explain, Status::installing(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(explain_for(*c.m, c.status), c.text) << c.status.debug();

  auto install_of = [](const std::string& json) {
    return manifest::parse(tool("i", R"(, "install": )" + json)).install.value();
  };
  auto macos_and_brew = install_command(
      install_of(R"({"brew": "x", "macos": {"cmd": "bash", "args": ["-c", "true"]}})"));
  ASSERT_TRUE(macos_and_brew);
  EXPECT_EQ(macos_and_brew->cmd, "bash");
  // cmd wins over brew, and windows is ignored.
  auto cmd_and_brew = install_command(install_of(R"({"brew": "x", "cmd": {"cmd": "make"}, "windows": {"cmd": "w"}})"));
  EXPECT_EQ(cmd_and_brew->cmd, "make");
  // winget is ignored; the brew formula becomes the install argument.
  auto brew = install_command(install_of(R"({"brew": "ffmpeg", "winget": "Gyan.FFmpeg"})"));
  ASSERT_TRUE(brew);
  EXPECT_EQ(*brew, (manifest::Command{.cmd = "brew", .args = {"install", "ffmpeg"}}));
  // With only winget and windows there is no command for this platform.
  EXPECT_FALSE(install_command(install_of(R"({"winget": "Gyan.FFmpeg", "windows": {"cmd": "w"}})")));
}

// What a child built from a manifest command sees.
struct Seen {
  std::string path, plain, secret, arg, cwd;
  bool own_group = false;
};
// Runs under a 20 s limit and reads the seven lines kShow prints, in order. own_group is true when
// the shell's pid equals its process group id.
Seen run_built(const manifest::Command& cmd, const manifest::Variables& vars, const process::Launch& launch) {
  common::child::Command child = process::build(cmd, vars, launch);
  child.out = common::child::Stdio::Pipe;
  child.err = common::child::Stdio::Pipe;
  auto out = common::child::run(child, {.limit = std::chrono::seconds(20)});
  EXPECT_TRUE(out.exit.success()) << out.err;
  std::istringstream lines(out.out);
  Seen s;
  std::string pid, pgid;
  std::getline(lines, s.path), std::getline(lines, s.plain), std::getline(lines, s.secret);
  std::getline(lines, s.arg), std::getline(lines, s.cwd), std::getline(lines, pid), std::getline(lines, pgid);
  s.own_group = !pid.empty() && pid == pgid;
  return s;
}

// Prints PATH, PLAIN, FAL_KEY (or "none"), $1, the working directory, the shell's pid, and the
// fifth field of /proc/$$/stat, which is the process group.
const char* kShow =
    "echo \"$PATH\"; echo \"$PLAIN\"; echo \"${FAL_KEY-none}\"; echo \"$1\"; pwd; echo $$; "
    "read -r _ _ _ _ group _ < /proc/$$/stat; echo $group";  // builtins only: PATH may hold nothing useful

TEST(ProcessBuild, PathEnvironmentSecretsAndGroup) {
  Machine m;
  fs::create_directories(m.state / "bin");
  fs::create_directories(m.dir / "work dir");
  secrets::set(m.state, "FAL_KEY", "fal-секрет");
  const process::Launch launch = m.launch("/usr/bin:/bin");
  // `evil` holds shell metacharacters, to show that an expanded value reaches the child as one
  // argument without being parsed again.
  manifest::Variables vars{
      {"runtime", "/opt/rt"}, {"data", (m.dir / "work dir").string()}, {"evil", "x\"; touch pwned; \""}};

  // "sh" fills $0 for -c, so the fourth argument becomes $1.
  manifest::Command cmd{.cmd = "sh",
                        .args = {"-c", kShow, "sh", "{evil} {nosuch}"},
                        .env = {{"PLAIN", "{runtime}/node"}, {"FAL_KEY", "from env"}},
                        .secrets = {"FAL_KEY", "TELEGRAM_BOT_TOKEN"},
                        .cwd = "{data}"};
  Seen s = run_built(cmd, vars, launch);
  // The state folder's bin comes before the daemon's PATH.
  EXPECT_EQ(s.path, (m.state / "bin").string() + ":/usr/bin:/bin");
  EXPECT_EQ(s.plain, "/opt/rt/node");
  EXPECT_EQ(s.secret, "fal-секрет") << "a stored secret overrides env";
  EXPECT_EQ(s.arg, "x\"; touch pwned; \" {nosuch}") << "a value stays one argument";
  EXPECT_EQ(s.cwd, (m.dir / "work dir").string());
  EXPECT_TRUE(s.own_group);
  EXPECT_FALSE(fs::exists(m.dir / "work dir" / "pwned"));

  // A missing secret is left out: env's value stands.
  secrets::remove(m.state, "FAL_KEY");
  EXPECT_EQ(run_built(cmd, vars, launch).secret, "from env");

  // A PATH of the command's own replaces everything, "bin" included.
  cmd.env["PATH"] = "{runtime}/bin:/usr/bin:/bin";
  EXPECT_EQ(run_built(cmd, vars, launch).path, "/opt/rt/bin:/usr/bin:/bin");

  // Without the daemon's PATH, "bin" alone (a bare name is then looked up there).
  cmd.env.erase("PATH");
  cmd.cmd = "/bin/sh";
  // The absolute /bin/sh is needed because PATH is now only the state folder's bin.
  EXPECT_EQ(run_built(cmd, vars, m.launch()).path, (m.state / "bin").string());
  // A PATH that is not UTF-8 is not handed on.
  EXPECT_EQ(run_built(cmd, vars, m.launch("/usr/bin:/\xff")).path, (m.state / "bin").string());

  // Without a "bin" folder PATH is left alone: the child inherits the daemon's.
  fs::remove(m.state / "bin");
  // build puts no PATH in the env at all, so the child inherits the daemon's.
  EXPECT_FALSE(process::build(cmd, vars, launch).env.contains("PATH"));
}

TEST(ProcessBuild, BareNamesAreLookedUpInTheStateBinFirst) {
  Machine m;
  testsupport::write_file(m.state / "bin" / "ffprobe", "#!/bin/sh\necho ours \"$@\"\n");
  ::chmod((m.state / "bin" / "ffprobe").c_str(), 0755);
  // The bare name resolves in the state folder's bin before /usr/bin, and {q} expands inside the
  // arguments.
  auto child = process::build({.cmd = "ffprobe", .args = {"-v", "{q}"}}, {{"q", "quiet"}}, m.launch("/usr/bin:/bin"));
  child.out = common::child::Stdio::Pipe;
  EXPECT_EQ(common::child::run(child).out, "ours -v quiet\n");
}

TEST(ProcessBuild, ExpandReplacesKnownPlaceholdersOnly) {
  manifest::Variables vars{{"node", "/rt/node/bin/node"}, {"brain_cli", "/rt/brain/x.mjs"}};
  // An unknown placeholder stays as written; a known one is replaced every time it occurs.
  EXPECT_EQ(process::expand("{node} {brain_cli} {nosuch} {node}", vars),
            "/rt/node/bin/node /rt/brain/x.mjs {nosuch} /rt/node/bin/node");
  EXPECT_EQ(process::expand("{cloud_proxy}", {{"cloud_proxy", ""}}), "");
  // An unclosed brace is kept as plain text.
  EXPECT_EQ(process::expand("no placeholders {", vars), "no placeholders {");
}

TEST(Pump, ChildOutputBecomesRingLines) {
  Machine m;
  auto s = Supervisor::create(set_of({service("svc")}), {}, m.launch());
  auto c = s->component("svc");
  // The output covers a CRLF ending, an empty line, a last line without a newline, and one stderr
  // line.
  common::child::Command cmd{.program = "/bin/sh", .args = {"-c", "printf 'a\\r\\nb\\n\\nc'; printf 'oops\\n' >&2"}};
  cmd.out = common::child::Stdio::Pipe;
  cmd.err = common::child::Stdio::Pipe;
  auto child = common::child::spawn(cmd);
  // Each stream gets its own pump thread, so a full pipe on one cannot stall the child while the
  // other is read. Both threads are joined before wait.
  std::thread out([&, fd = child.take_stdout()]() mutable { pump(*s, *c, std::move(fd), logs::Stream::Stdout); });
  std::thread err([&, fd = child.take_stderr()]() mutable { pump(*s, *c, std::move(fd), logs::Stream::Stderr); });
  out.join();
  err.join();
  EXPECT_TRUE(child.wait().success());

  std::vector<std::string> stdout_lines, stderr_lines;
  for (const auto& l : s->logs("svc"))
    (l.stream == logs::Stream::Stdout ? stdout_lines : stderr_lines).push_back(l.text);
  // "\r\n" is trimmed to "a", the empty line is kept, and the unterminated "c" is still delivered.
  EXPECT_THAT(stdout_lines, ElementsAre("a", "b", "", "c"));
  EXPECT_THAT(stderr_lines, ElementsAre("oops"));
}

TEST(Pump, TheRingKeepsTheLast500Lines) {
  Machine m;
  auto s = Supervisor::create(set_of({service("svc")}), {}, m.launch());
  auto c = s->component("svc");
  // 501 lines into a 500-line ring push out the first.
  for (int i = 1; i <= 501; ++i) s->log(*c, logs::Stream::Supervisor, "строка " + std::to_string(i));
  auto lines = s->logs("svc");
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front().text, "строка 2");
  EXPECT_EQ(lines.back().text, "строка 501");
}

}  // namespace components_supervisor_test
}  // namespace dedivu_duze::supervisor

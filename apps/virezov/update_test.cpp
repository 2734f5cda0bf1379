/*
 * Tests the self-update against a fake HTTPS update server and a temporary folder holding a
 * shell-script executable: first the helper functions, then update_now on a script whose output
 * shows which release sits at the path, then the built program's update command, then the daemon's
 * hourly loop on a manual clock. The UpdateTest fixture gives every test a fresh folder, a server
 * whose certificate the context trusts, and an executable that prints "old". Tests publish files
 * on the server, run an update, then check what the script prints, which sibling files remain and
 * which paths the server was asked for. A static initializer lets this same test binary act as a
 * child that updates and then kills itself at a chosen step.
 */
#include "update.hpp"

#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <gtest/gtest.h>
#include <map>
#include <thread>

#include "common/sha256.hpp"
#include "dedivu_duze/settings/net.hpp"
#include "duvovo_zazi/queue/queue.hpp"
#include "fakes/update_server.hpp"
#include "platform/exe.hpp"
#include "support/testsupport.hpp"

namespace virezov_update_test {

using namespace testsupport;
using namespace std::chrono_literals;
using dedivu_duze::config::Channel;
using dedivu_duze::config::Config;
using dedivu_duze::context::Context;
using virezov::UpdateStep;

// The child's hook indexes this by the numeric value of UpdateStep, so the names must stay in the
// enum's order; the kill test also loops over them to name each step.
constexpr const char* kSteps[] = {"Downloaded", "Written", "Checked", "BackedUp", "Replaced"};

// Run as a copy of this test program with VIREZOV_TEST_KILL_AT set: update the
// executable VIREZOV_TEST_EXECUTABLE and die by SIGKILL right after the named
// step. Done before the tests run; the copy resolves its context from the
// environment it was given, as the program's own start does.
const bool kill_child = [] {
  // This is evaluated during static initialization, before any test runs. In the child, the update
  // happens and the process ends before the test runner starts; without the variable the flag is
  // false and the tests run normally.
  const char* at = std::getenv("VIREZOV_TEST_KILL_AT");
  if (!at) return false;
  virezov::UpdateOptions options;
  options.executable = std::getenv("VIREZOV_TEST_EXECUTABLE");
  options.after_step = [at](UpdateStep s) {
    // SIGKILL cannot be caught or handled, so the process stops right after the named step with no
    // clean-up at all.
    if (std::string_view(kSteps[static_cast<int>(s)]) == at) ::raise(SIGKILL);
  };
  try {
    // The context comes from the environment the parent built in server_env: the server's host,
    // its CA file and a state folder.
    virezov::update_now(Config::defaults(), dedivu_duze::context::Context::from_process("data"), options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    // _exit ends the child without static destructors or the test runner; status 3, with the
    // message on standard error, tells the parent the update failed, and the parent's assertion
    // prints that message.
    _exit(3);
  }
  _exit(4);  // not killed: the step never came
}();

// A shell script that prints the word, so running the executable shows which release is at the
// path.
std::string script(std::string_view says) { return "#!/bin/sh\necho " + std::string(says) + "\n"; }

std::string upper(std::string s) {
  // Each char is cast to unsigned char first because toupper on a negative char value is
  // undefined.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// ---- the pieces ------------------------------------------------------------------

TEST(UpdateUrl, TakesTheHostFromTheContextAndTheChannelFromTheSettings) {
  // The host is used verbatim, so spaces go straight into the URL and an empty host gives three
  // slashes after the scheme.
  struct Case {
    std::string host;
    Channel channel;
    std::string url;
  } cases[] = {
      {"updates.ambrel.example", Channel::Stable, "https://updates.ambrel.example/stable/virezov"},
      {"127.0.0.1:8443", Channel::Beta, "https://127.0.0.1:8443/beta/virezov"},
      {" updates.test ", Channel::Dev, "https:// updates.test /dev/virezov"},
      {"", Channel::Stable, "https:///stable/virezov"},
  };
  for (const auto& c : cases) {
    Config settings = Config::defaults();
    settings.channel = c.channel;
    EXPECT_EQ(virezov::update_url(settings, c.host), c.url) << c.host;
  }
}

TEST(UpdateDigest, FirstWordOfTheBodyComparedInEitherCase) {
  struct Word {
    std::string body, word;
  } words[] = {
      {"", ""},
      {" \n\t\r ", ""},
      {"abc123  virezov\n", "abc123"},
      {"\n\t abc def", "abc"},
      {"abc\xc2\xa0"
       "def",
       "abc"},  // U+00A0 is white space
      {"\xff"
       "ab cd",
       "\xef\xbf\xbd"
       "ab"},  // a bad byte reads as U+FFFD
  };
  for (const auto& w : words) EXPECT_EQ(virezov::published_digest(w.body), w.word) << w.body;

  // '@'/'`', 'g'/'G' and '\x10'/'0' each differ only in the 0x20 bit, so a fold that ignored that
  // bit for every byte would wrongly equate them; only a-f and A-F may fold.
  struct Pair {
    std::string a, b;
    bool same;
  } pairs[] = {
      {"0123456789abcdef", "0123456789abcdef", true},
      {"0123456789ABCDEF", "0123456789abcdef", true},
      {"0123456789abcdef", "0123456789abcde", false},
      {"0123456789abcdef", "0123456789abcdee", false},
      {"", "", true},
      {"g", "G", false},  // only hex letters fold
      {"@", "`", false},
      {"\x10", "0", false},
  };
  // Each pair is checked in both orders, so the comparison must be symmetric.
  for (const auto& p : pairs) {
    EXPECT_EQ(virezov::same_digest(p.a, p.b), p.same) << p.a << " / " << p.b;
    EXPECT_EQ(virezov::same_digest(p.b, p.a), p.same) << p.b << " / " << p.a;
  }

  TempDir dir;
  write_file(dir / "abc", "abc");
  // This is the well-known SHA-256 of the three bytes "abc", which checks both the hashing and the
  // lowercase hex form.
  EXPECT_EQ(virezov::digest(dir / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_THROW(virezov::digest(dir / "missing"), std::system_error);
}

// ---- updating an executable -------------------------------------------------------

class UpdateTest : public ::testing::Test {
 protected:
  // Every test starts with a script printing "old", with mode 0755 so that it can run.
  void SetUp() override {
    write_file(exe, script("old"));
    fs::permissions(exe, fs::perms(0755));
  }

  std::optional<std::string> update(Config s = Config::defaults()) { return update_with(context, s); }
  std::optional<std::string> update_with(const Context& c, Config s = Config::defaults()) {
    // With after_step left empty there is no hook, and the update runs straight through.
    return virezov::update_now(s, c, {.executable = exe, .after_step = {}});
  }
  // The update server's address and certificate, and a state folder, as a
  // process would be given them.
  std::map<std::string, std::optional<std::string>> server_env() const {
    // These are the variables a child process reads through Context::from_process, matching what
    // the fixture's context is built with in-process.
    return {{"AMBREL_HOST", server.host()},
            {"VIREZOV_CA_FILE", server.ca_file().string()},
            {"AMBREL_STATE_DIR", (dir / "state").string()}};
  }
  // What the executable at the path prints when run.
  std::string says() { return run({exe.string()}).out; }
  // The version label update_now returns: the first 12 hex digits of the SHA-256 of the bytes.
  std::string label(const std::string& bytes) { return common::Sha256::hex_of(bytes).substr(0, 12); }
  bool left(const char* name) { return fs::exists(dir / name); }

  TempDir dir;
  fs::path exe = dir / "virezov";
  fakes::UpdateServer server;
  common::ManualClock clock;
  // The folders under `dir`, the update server's host, its certificate trusted.
  const Context context = [this] {
    Context c = Context::under(dir.path(), clock);
    c.services.update_host = server.host();
    c.http.ca_file = server.ca_file().string();
    return c;
  }();
};

TEST_F(UpdateTest, ReplacesTheExecutableAndKeepsTheOldOne) {
  server.publish("stable", script("new"));
  EXPECT_EQ(update(), label(script("new")));
  EXPECT_EQ(says(), "new\n");
  EXPECT_EQ(fs::status(exe).permissions(), fs::perms(0755));
  EXPECT_EQ(read_file(dir / "virezov.bak"), script("old"));
  EXPECT_FALSE(left("virezov.new"));
  EXPECT_FALSE(left("virezov.lock"));
  // The digest file is fetched first, and the executable only after its digest showed a
  // difference.
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"/stable/virezov.sha256", "/stable/virezov"}));

  // Equal digests: nothing newer, nothing downloaded, nothing touched.
  server.clear_requests();
  EXPECT_EQ(update(), std::nullopt);
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"/stable/virezov.sha256"}));
  EXPECT_EQ(read_file(dir / "virezov.bak"), script("old"));

  // The next release replaces the older backup.
  server.publish("stable", script("newer"));
  EXPECT_EQ(update(), label(script("newer")));
  EXPECT_EQ(says(), "newer\n");
  // The backup is refreshed from the executable being replaced, so it now holds the previous
  // release "new", not the first "old".
  EXPECT_EQ(read_file(dir / "virezov.bak"), script("new"));
}

// An executable is far longer than the replies of services may be.
TEST_F(UpdateTest, AnExecutableLongerThanAServiceReplyIsTaken) {
  // 17 << 20 adds 17,825,792 bytes of padding; the "#" makes that padding a shell comment, so the
  // script still prints "big".
  const std::string big = script("big") + "#" + std::string(std::size_t{17} << 20, 'x') + "\n";
  server.publish("stable", big);
  EXPECT_EQ(update(), label(big));
  EXPECT_EQ(says(), "big\n");
}

TEST_F(UpdateTest, TwoUpdatesAtOnceTakeTurns) {
  server.publish("stable", script("new"));
  // The first update holds still with its "new" file written; the second,
  // downloaded meanwhile, waits for it and then finds the new executable.
  std::promise<void> written, go;
  // The first update stops in its hook at Written, holding the lock, until the main thread sets
  // go.
  std::thread first([&] {
    auto hold = [&](virezov::UpdateStep s) {
      if (s != virezov::UpdateStep::Written) return;
      written.set_value();
      go.get_future().wait();
    };
    EXPECT_EQ(virezov::update_now(Config::defaults(), context, {.executable = exe, .after_step = hold}),
              label(script("new")));
  });
  // This waits until the first update holds its "new" file, so the second one starts while the
  // lock is held.
  written.get_future().wait();
  std::vector<virezov::UpdateStep> steps;
  // The async thread writes steps, and the main thread reads it only after second.get(), which
  // orders the accesses.
  auto second = std::async(std::launch::async, [&] {
    return virezov::update_now(Config::defaults(), context,
                               {.executable = exe, .after_step = [&](virezov::UpdateStep s) { steps.push_back(s); }});
  });
  // A call still running after 300 ms counts as blocked on the lock; a call that had finished
  // would show ready.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "it did not wait";
  go.set_value();
  first.join();
  EXPECT_EQ(second.get(), std::nullopt);
  // The second update got only as far as Downloaded: once it had the lock, it found the executable
  // already matching the published digest and returned nothing newer.
  EXPECT_EQ(steps, std::vector<virezov::UpdateStep>{virezov::UpdateStep::Downloaded});
  EXPECT_EQ(says(), "new\n");
  // The backup still holds "old" because the second update made none of its own.
  EXPECT_EQ(read_file(dir / "virezov.bak"), script("old"));
  EXPECT_FALSE(left("virezov.lock"));
}

TEST_F(UpdateTest, DigestFilesOfEveryFormAndCase) {
  std::string fresh = script("new");
  std::string hex = common::Sha256::hex_of(fresh);
  // Three bodies: a line with the digest followed by a file name, the digest in upper case, and
  // the digest wrapped in white space; each must count as equal to the download.
  for (std::string body : {hex + "  virezov\n", upper(hex), "\n\t" + hex + "\r\n"}) {
    // Each round restores the old script so that there is something to replace.
    write_file(exe, script("old"));
    server.put("/stable/virezov", fresh);
    server.put("/stable/virezov.sha256", body);
    EXPECT_EQ(update(), label(fresh)) << body;
    EXPECT_EQ(says(), "new\n") << body;
    // Now equal, in whatever case the server writes it.
    EXPECT_EQ(update(), std::nullopt) << body;
  }
}

TEST_F(UpdateTest, NothingPublishedMeansNothingNewer) {
  // An empty body and a body of only white space both give an empty published digest, which means
  // nothing newer, so the executable is never requested.
  for (std::string body : {"", " \n\t "}) {
    server.clear_requests();
    server.put("/stable/virezov.sha256", body);
    server.put("/stable/virezov", script("new"));
    EXPECT_EQ(update(), std::nullopt);
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"/stable/virezov.sha256"}));
    EXPECT_EQ(says(), "old\n");
  }
}

TEST_F(UpdateTest, AWrongBodyIsDeletedAndTheExecutableKept) {
  // publish serves a matching digest file and body; the put that follows swaps the body so it no
  // longer matches.
  server.publish("stable", script("new"));
  server.put("/stable/virezov", script("tampered"));
  try {
    update();
    ADD_FAILURE() << "updated";
  } catch (const virezov::UpdateError& e) {
    // Only the digest check refuses here, and it comes before the backup step, so neither a "new"
    // file nor a backup is left.
    EXPECT_STREQ(e.what(), "скачанный файл не сошёлся по хешу");
  }
  EXPECT_EQ(says(), "old\n");
  EXPECT_FALSE(left("virezov.new"));
  EXPECT_FALSE(left("virezov.bak"));
}

TEST_F(UpdateTest, FailuresBeforeTheDownloadLeaveEveryFileAlone) {
  // The cases share one server and run in order, each arrange adding to what earlier ones put. In
  // the third case the digest looks newer, but no body is served, so the download fails with 404.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message;  // a part of the error's text
  } cases[] = {
      {"no digest file", [] {}, "ответил 404"},
      {"server error", [&] { server.put("/stable/virezov.sha256", "oops", 500); }, "ответил 500"},
      {"no executable", [&] { server.put("/stable/virezov.sha256", common::Sha256::hex_of(script("new"))); },
       "ответил 404"},
      {"redirect to http",
       [&] { server.redirect("/stable/virezov.sha256", "http://127.0.0.1:9/stable/virezov.sha256"); }, "не прошёл"},
  };
  for (const auto& c : cases) {
    c.arrange();
    try {
      update();
      ADD_FAILURE() << c.name << ": updated";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string_view(e.what()).find(c.message), std::string_view::npos) << c.name << ": " << e.what();
    }
    EXPECT_EQ(says(), "old\n") << c.name;
    EXPECT_FALSE(left("virezov.new")) << c.name;
    EXPECT_FALSE(left("virezov.bak")) << c.name;
  }

  server.publish("stable", script("new"));
  {
    // Without a CA file the fake server's certificate is not trusted, so the first request fails.
    Context untrusted = context;
    untrusted.http.ca_file.reset();
    EXPECT_THROW(update_with(untrusted), dedivu_duze::net::Error) << "a server whose certificate does not check out";
  }
  {
    Context empty = context;
    // An empty host fails before any request, and with the update's own error type.
    empty.services.update_host = "";
    EXPECT_THROW(update_with(empty), virezov::UpdateError) << "an empty host: no request at all";
  }
  EXPECT_EQ(says(), "old\n");
  EXPECT_FALSE(left("virezov.new"));
}

// Beta settings turn every path into /beta/..., and only those paths are asked for.
TEST_F(UpdateTest, ChannelAndMissingExecutable) {
  Config beta = Config::defaults();
  beta.channel = Channel::Beta;
  server.publish("beta", script("beta"));
  // An executable that cannot be read differs from any published digest.
  fs::remove(exe);
  EXPECT_EQ(update(beta), label(script("beta")));
  EXPECT_EQ(says(), "beta\n");
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"/beta/virezov.sha256", "/beta/virezov"}));
}

// A file named virezov.new would be its own "new" sibling, and virezov.bak its own backup; both
// are refused before either file is touched.
TEST_F(UpdateTest, RefusesAnExecutableNamedLikeItsSiblings) {
  server.publish("stable", script("new"));
  for (const char* name : {"virezov.new", "virezov.bak"}) {
    write_file(dir / name, script("old"));
    EXPECT_THROW(virezov::update_now(Config::defaults(), context, {.executable = dir / name, .after_step = {}}),
                 virezov::UpdateError)
        << name;
    EXPECT_EQ(read_file(dir / name), script("old")) << name;
  }
}

// A process killed between any two steps leaves a whole executable at the
// path; the next attempt completes the update.
TEST_F(UpdateTest, KilledAtAnyStepLeavesARunnableExecutable) {
  server.publish("stable", script("new"));
  // This is the running test binary; started with the kill variables set, it becomes the child run
  // by the static initializer.
  auto self = platform::executable_path();
  for (std::string at : kSteps) {
    SCOPED_TRACE(at);
    // Each step starts from a folder holding only the old executable, so nothing from the previous
    // kill remains.
    for (const char* name : {"virezov", "virezov.new", "virezov.bak"}) fs::remove(dir / name);
    write_file(exe, script("old"));
    fs::permissions(exe, fs::perms(0755));

    auto env = server_env();
    env.insert({{"VIREZOV_TEST_KILL_AT", at}, {"VIREZOV_TEST_EXECUTABLE", exe.string()}});
    auto r = run({self.string()}, env);
    // The expected status is 128 + SIGKILL, that is 137 with SIGKILL at 9; the child's own exits
    // use 3 for a failed update and 4 for a step that never came.
    ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
    // Only a kill after Replaced leaves the new script at the path; every earlier kill leaves the
    // old one whole.
    EXPECT_EQ(says(), at == "Replaced" ? "new\n" : "old\n");

    auto again = update();
    // After Replaced there is nothing newer. Otherwise this call finishes the swap, and whichever
    // step was cut, the backup ends up "old" with no "new" file left.
    EXPECT_EQ(again, at == "Replaced" ? std::nullopt : std::optional(label(script("new"))));
    EXPECT_EQ(says(), "new\n");
    EXPECT_EQ(read_file(dir / "virezov.bak"), script("old"));
    EXPECT_FALSE(left("virezov.new"));
  }
}

// ---- the command ------------------------------------------------------------------

// A copy of the built program updates itself, or says why not.
TEST_F(UpdateTest, TheUpdateCommandReplacesItsOwnFile) {
  // The built program is copied to the fixture's path and runs its update subcommand against the
  // fake server.
  const fs::path program = testsupport::virezov();
  const std::string program_digest = virezov::digest(program);
  const std::string fresh = script("new");
  struct Case {
    std::string name;
    std::string digest_file;
    std::optional<std::string> served;  // no executable to download when absent
    int status;
    std::string out, err;
    std::string digest_at_path;  // of the file at the program's path afterwards
  } cases[] = {
      {"same", program_digest + "  virezov\n", std::nullopt, 0, "уже последняя версия\n", "", program_digest},
      {"wrong body", common::Sha256::hex_of(fresh), script("tampered"), 1, "",
       "Error: скачанный файл не сошёлся по хешу\n", program_digest},
      {"newer", common::Sha256::hex_of(fresh), fresh, 0, "обновлён: " + label(fresh) + "\n", "",
       common::Sha256::hex_of(fresh)},
  };
  for (const auto& c : cases) {
    // Only the "newer" case creates a backup, and it is the last case, so the final check finds
    // the program's own bytes in it.
    for (const char* name : {"virezov", "virezov.bak"}) fs::remove(dir / name);
    fs::copy_file(program, exe);
    server.put("/stable/virezov.sha256", c.digest_file);
    if (c.served) server.put("/stable/virezov", *c.served);

    // The child reads the server's host and CA through server_env, as the program does at its
    // start.
    auto r = run({exe.string(), "update"}, server_env());
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(virezov::digest(exe), c.digest_at_path) << c.name;
    EXPECT_EQ(fs::status(exe).permissions(), fs::perms(0755)) << c.name;
    EXPECT_FALSE(left("virezov.new")) << c.name;
    EXPECT_EQ(left("virezov.bak"), c.name == "newer") << c.name;
  }
  EXPECT_EQ(virezov::digest(dir / "virezov.bak"), program_digest);
}

// ---- the daemon's hourly round -----------------------------------------------------

struct Restarted {};

class SelfUpdateTest : public UpdateTest {
 protected:
  // Runs the loop until it restarts; returns what it printed.
  std::string run_loop(const std::function<bool()>& queue_holds_work) {
    // Standard output is captured because self_update prints each round's result there.
    testing::internal::CaptureStdout();
    try {
      // The restart hook throws Restarted, which passes through self_update and ends the loop;
      // catching it hands control back to the test.
      virezov::self_update(Config::defaults(), context, queue_holds_work, [] { throw Restarted{}; },
                           {.executable = exe, .after_step = {}});
    } catch (const Restarted&) {
    }
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(SelfUpdateTest, SkipsTheHourWhileTheQueueHoldsWork) {
  // One waiting item in the queue makes the hook answer true until the third check acks it.
  auto queue = duvovo_zazi::queue::Queue::open(dir / "work");
  duvovo_zazi::queue::Item item;
  item.id = "n1";
  item.kind = "agent.message";
  queue.push(item, clock.now());
  server.publish("stable", script("new"));

  std::vector<common::Clock::Duration> checks;
  std::vector<std::size_t> requests;
  std::string printed = run_loop([&] {
    // clock.slept() is the manual clock's total sleep so far, so each hook call records how far
    // into the loop it ran.
    checks.push_back(clock.slept());
    requests.push_back(server.requests().size());
    // At the third check the item is acked, so the hook returns false and that round updates and
    // restarts.
    if (checks.size() == 3) queue.ack("n1");
    return queue.size() > 0;
  });

  EXPECT_EQ(checks, (std::vector<common::Clock::Duration>{1h, 2h, 3h}));
  // The hook runs before any fetch in a round, so even at the third check the server has seen no
  // request.
  EXPECT_EQ(requests, (std::vector<std::size_t>{0, 0, 0})) << "nothing is fetched while work waits";
  EXPECT_EQ(printed, "обновился до " + label(script("new")) + ", перезапускаюсь\n");
  // The restart came in the third round, after three waits of one hour each.
  EXPECT_EQ(clock.slept(), 3h);
  EXPECT_EQ(says(), "new\n");
}

TEST_F(SelfUpdateTest, FailuresAreReportedAndTheRoundsGoOn) {
  // The first round fails on the server's 500 and reports it.
  server.put("/stable/virezov.sha256", "oops", 500);
  int round = 0;
  std::string printed = run_loop([&] {
    ++round;
    if (round == 2) server.publish("stable", script("old"));  // the same: nothing newer, nothing printed
    if (round == 3) server.publish("stable", script("new"));
    return false;
  });
  // Only two lines are printed, for round one's failure and round three's update; round two found
  // nothing newer and stayed silent.
  EXPECT_EQ(printed, "обновление не вышло: сервер обновлений ответил 500 на https://" + server.host() +
                         "/stable/virezov.sha256\n"
                         "обновился до " +
                         label(script("new")) + ", перезапускаюсь\n");
  EXPECT_EQ(clock.slept(), 3h);
  // The restart in round three ends the loop, so the hook is never called a fourth time.
  EXPECT_EQ(round, 3);
}

}  // namespace virezov_update_test

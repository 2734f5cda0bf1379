// The command line as a user meets it: the built binary run as a process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>

#include "dedivu_duze/settings/config.hpp"
#include "fakes/bot_api.hpp"
#include "support/testsupport.hpp"

namespace virezov_cli_test {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// One run of the binary and what must come of it; check runs a list of them in order within one
// test, sharing the fixture's folders.
struct Case {
  std::vector<std::string> args;
  int status;
  bool on_stdout;                     // where the text goes; the other stream stays empty
  std::vector<std::string> contains;  // in the text
  std::vector<std::string> absent;    // not in the text
};

// Runs the built binary as a child process, with the state folder and home pointed at temporary
// folders that belong to the test.
class CommandLine : public testing::Test {
 protected:
  testsupport::Run virezov(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    // The binary's path goes first, the one argument the parser takes only as the program's name.
    args.insert(args.begin(), testsupport::virezov());
    // std::map::insert keeps existing keys, so a value the caller gave for any of these three
    // names wins over the fixture's; USERPROFILE goes in with no value.
    env.insert(
        {{"AMBREL_STATE_DIR", state.path().string()}, {"HOME", home.path().string()}, {"USERPROFILE", std::nullopt}});
    return testsupport::run(args, env);
  }

  // Checks every case rather than stopping at the first failure: EXPECT_* records and goes on, and
  // SCOPED_TRACE names the command line in each failure.
  void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      std::string line;
      // Each argument gets a leading space, so the trace reads "virezov world -V", or just
      // "virezov" for no arguments.
      for (const auto& a : c.args) line += " " + a;
      SCOPED_TRACE("virezov" + line);
      auto r = virezov(c.args);
      EXPECT_EQ(r.status, c.status);
      const std::string& text = c.on_stdout ? r.out : r.err;
      // The other stream must be empty, which catches help printed to stderr or an error that also
      // reaches stdout.
      EXPECT_EQ(c.on_stdout ? r.err : r.out, "");
      for (const auto& s : c.contains) EXPECT_THAT(text, HasSubstr(s));
      for (const auto& s : c.absent) EXPECT_THAT(text, Not(HasSubstr(s)));
    }
  }

  // AMBREL_STATE_DIR points here; the Telegram test writes secrets.env and ambrel.json into it and
  // names missing runner folders under it.
  testsupport::TempDir state;
  testsupport::TempDir home;
};

// Texts of the command table that the cases look for: the top command's short help, and two
// paragraphs that reel's help shows only with --help.
const std::string kTopAbout = "Ambrel на маке: мозг без окна";
const std::string kReelMore = "Сценарий пишет агент — он и есть режиссёр.";
const std::string kSampleMore = "Чтобы схему не приходилось вспоминать";

// A command with sub-commands given none prints its own help, not an error line, and never lists
// the hidden runners.
TEST_F(CommandLine, MissingSubcommandPrintsThatCommandsHelpOnStderrWithStatus2) {
  check({
      {{},
       2,
       false,
       {kTopAbout, "Usage: virezov <COMMAND>", "  pair ", "  правка ", "  dashboard "},
       {"reel-run", "cast-run", "error:"}},
      {{"world"}, 2, false, {"Usage: virezov world <COMMAND>", "  portrait ", "  character\n", "  style "}, {"error:"}},
      {{"dashboard"}, 2, false, {"Usage: virezov dashboard <COMMAND>", "  save ", "  show "}, {"error:"}},
  });
}

// `-h` leaves out kReelMore and kSampleMore; `--help` and `help reel` both show them, so the help
// sub-command gives the long form.
TEST_F(CommandLine, HelpGoesToStdoutWithStatus0AndLongTextsOnlyWithLongHelp) {
  check({
      {{"-h"}, 0, true, {kTopAbout, "  reel-status ", "  help "}, {"reel-run", "cast-run"}},
      {{"--help"}, 0, true, {kTopAbout, "  compare "}, {"reel-run", "cast-run"}},
      {{"help"}, 0, true, {kTopAbout}, {"reel-run"}},
      {{"reel", "-h"},
       0,
       true,
       {"Снять ролик по готовому сценарию\n", "[SCRIPT]", "--образец"},
       {kReelMore, kSampleMore}},
      {{"reel", "--help"}, 0, true, {"Снять ролик по готовому сценарию.\n\n" + kReelMore, kSampleMore}, {}},
      {{"help", "reel"}, 0, true, {kReelMore, kSampleMore, "Usage: virezov reel [OPTIONS] [SCRIPT]"}, {}},
      // A command without long texts shows the same text either way.
      {{"devices", "--help"}, 0, true, {"Кто сейчас в списке доверенных\n\nUsage: virezov devices\n"}, {"see"}},
      {{"compare", "-h"}, 0, true, {"--потолок <ПОТОЛОК>", "[default: 2]", "<РОЛЬ>"}, {"Выбор модели держался"}},
      {{"world", "help", "portrait"}, 0, true, {"Лицо героя утверждает человек"}, {}},
      {{"world", "style", "-h"}, 0, true, {"--palette <PALETTE>"}, {"Отсюда вид берут"}},
      {{"dashboard", "show", "--help"}, 0, true, {"Сколько бы их ни назвали", "<NAMES>..."}, {}},
      // Hidden commands still answer for themselves.
      {{"help", "reel-run"}, 0, true, {"Продолжить съёмку в каталоге", "<DIR>"}, {}},
      // Help wins over a missing required argument.
      {{"revoke", "-h"}, 0, true, {"<FINGERPRINT>"}, {}},
  });
}

// Worked cases: `--попыток -1` fails because a value starting with "-" is not taken as the value,
// while `--попыток=-1` gets as far as the unsigned check, whose message quotes '-1'; `--исходник
// --куда x` fails the same way for --исходник; `1.5` is rejected for an unsigned option and `nan`
// for a float one; a second `--потолок` fails because that option is not repeatable.
TEST_F(CommandLine, ParseErrorsPrintTheErrorAndUsageOnStderrWithStatus2) {
  check({
      {{"reel", "--manual", "--auto"}, 2, false, {"error:", "--manual", "--auto", "Usage: virezov reel"}, {}},
      {{"revoke"}, 2, false, {"error:", "<FINGERPRINT>", "Usage: virezov revoke <FINGERPRINT>"}, {}},
      {{"-V"}, 2, false, {"error:", "'-V'"}, {}},
      {{"--version"}, 2, false, {"error:", "'--version'"}, {}},
      {{"world", "-V"}, 2, false, {"error:"}, {}},
      {{"dashboard", "--version"}, 2, false, {"error:"}, {}},
      {{"compare", "r", "p", "--потолок", "x"}, 2, false, {"error:", "'x'", "--потолок"}, {}},
      {{"compare", "r", "p", "--потолок", "nan"}, 2, false, {"error:"}, {}},
      {{"compare", "r", "p", "--попыток", "-1"}, 2, false, {"error:", "--попыток"}, {}},
      {{"compare", "r", "p", "--попыток=-1"}, 2, false, {"error:", "'-1'"}, {}},
      {{"compare", "r", "p", "--попыток", "1.5"}, 2, false, {"error:"}, {}},
      {{"compare", "r", "p", "--потолок", "1", "--потолок", "2"}, 2, false, {"cannot be used multiple times"}, {}},
      {{"compare", "r", "p", "--модель", "a", "b"}, 2, false, {"unexpected argument 'b'"}, {}},
      {{"compare", "r", "p", "--исходник"}, 2, false, {"a value is required for '--исходник <ИСХОДНИК>'"}, {}},
      {{"compare", "r", "p", "--исходник", "--куда", "x"}, 2, false, {"a value is required"}, {}},
      {{"dashboard", "show"}, 2, false, {"error:", "<NAMES>..."}, {}},
      {{"reel", "--образец=да"}, 2, false, {"error:", "--образец"}, {}},
      {{"devices", "extra"}, 2, false, {"unexpected argument 'extra'"}, {}},
      {{"reel", "a.json", "b.json"}, 2, false, {"unexpected argument 'b.json'"}, {}},
      {{"devies"}, 2, false, {"unrecognized subcommand 'devies'", "similar subcommand exists: 'devices'"}, {}},
      {{"правк"}, 2, false, {"similar subcommand exists: 'правка'"}, {}},
      {{"reel", "--wrold", "x"}, 2, false, {"similar argument exists: '--world'"}, {}},
      {{"world", "nope"}, 2, false, {"unrecognized subcommand 'nope'", "Usage: virezov world <COMMAND>"}, {}},
      {{"help", "nope"}, 2, false, {"unrecognized subcommand 'nope'"}, {}},
      // Options belong after their subcommand.
      {{"--world", "x", "reel"}, 2, false, {"error:"}, {}},
      {{"reel-answer", "\xff\xfe"}, 2, false, {"invalid UTF-8"}, {}},
  });
}

TEST_F(CommandLine, HiddenRunnerRunsAndAFailureIsReportedWithStatus1) {
  // Whatever the runner makes of a folder that is not there, it is parsed and
  // run: the failure is the handler's (status 1, "Error: "), not the parser's.
  auto r = virezov({"reel-run", (state.path() / "нет-такой").string()});
  // Status 1 is the handler's failure; the parser's own errors end with 2.
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: "));
  EXPECT_THAT(r.err, Not(HasSubstr("Usage:")));
  // The owner could not be told (no Telegram here), which is said on stdout.
  EXPECT_THAT(r.out, StartsWith("и сообщить об этом не вышло: "));
}

// A cast-run whose folder is missing fails in the handler, and the owner is told through a fake
// Bot API exactly once.
TEST_F(CommandLine, AFailedRunnerTellsTheOwnerOnTelegram) {
  fakes::BotApi telegram;
  // The bot token comes from secrets.env in the state folder; the fake then sees it as the call's
  // token.
  testsupport::write_file(state.path() / "secrets.env", "TELEGRAM_BOT_TOKEN=42:owner-token\n");
  // Points the Telegram API at the fake and the keychain at a file under the test's home;
  // VIREZOV_KEYCHAIN_MODE goes in with no value.
  const std::map<std::string, std::optional<std::string>> env{
      {"VIREZOV_TELEGRAM_API", telegram.endpoint()},
      {"VIREZOV_KEYCHAIN_FILE", (home.path() / "keychain").string()},
      {"VIREZOV_KEYCHAIN_MODE", std::nullopt}};
  namespace people = dedivu_duze::people;
  auto settings = dedivu_duze::config::Config::defaults();
  // Two people, and only 555 has the Video skill; the notice must reach 555, not 101.
  settings.people.list = {{"101", "Гость", {people::Skill::Images}}, {"555", "Хозяин", {people::Skill::Video}}};
  settings.save(state.path() / "ambrel.json");

  auto told = virezov({"cast-run", (state.path() / "нет-такой").string()}, env);
  EXPECT_EQ(told.status, 1);
  EXPECT_EQ(told.out, "");
  EXPECT_THAT(told.err, StartsWith("Error: "));
  auto calls = telegram.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].token, "42:owner-token");
  EXPECT_EQ(calls[0].method, "sendMessage");
  EXPECT_EQ(calls[0].json.at("chat_id"), "555");
  // The notice is the handler's message after its own words; both end in "\n".
  const std::string text = calls[0].json.at("text"), what = "Портрет не нарисовался: ";
  ASSERT_THAT(text, StartsWith(what));
  EXPECT_EQ(told.err, "Error: " + text.substr(what.size()));

  // A token but nobody who may receive reels: said on stdout, then the error.
  settings.people.list = {{"101", "Гость", {people::Skill::Images}}};
  settings.save(state.path() / "ambrel.json");
  // The same env and token, now with reel-run; only 101 is listed and has Images, so nobody may
  // receive reels.
  auto untold = virezov({"reel-run", (state.path() / "нет-такой").string()}, env);
  EXPECT_EQ(untold.status, 1);
  EXPECT_EQ(untold.out, "и сообщить об этом не вышло: некому отправить: в списке нет никого с роликами\n");
  EXPECT_THAT(untold.err, StartsWith("Error: "));
  // Still one call in all: the second run sent nothing to the fake.
  EXPECT_EQ(telegram.calls().size(), 1u);
}

TEST_F(CommandLine, BrokenOrMissingSettingsAreNotAnError) {
  // Both runs fail the same way, without a word about the settings file.
  auto without = virezov({"reel-status"});
  // Writes unparseable settings between the two runs; the first ran with no ambrel.json at all.
  testsupport::write_file(state.path() / "ambrel.json", "{ not json");
  auto broken = virezov({"reel-status"});
  // Status and both streams must match exactly, so the broken file leaves no trace in what the
  // user sees.
  EXPECT_EQ(without.status, broken.status);
  EXPECT_EQ(without.out, broken.out);
  EXPECT_EQ(without.err, broken.err);
  EXPECT_THAT(broken.err, Not(HasSubstr("ambrel.json")));
}

}  // namespace virezov_cli_test

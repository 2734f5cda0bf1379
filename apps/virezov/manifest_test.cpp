// `manifest` runs as a process over a temporary home, state and data folder;
// its printout is compared with golden texts whose paths are filled in.
#include <gtest/gtest.h>

#include "ambrel_brain/provision.hpp"
#include "common/json.hpp"
#include "dedivu_duze/settings/config.hpp"
#include "dedivu_duze/settings/secrets.hpp"
#include "dedivu_duze/spending/fal.hpp"
#include "dedivu_duze/spending/spend.hpp"
#include "support/testsupport.hpp"
#include "update.hpp"

namespace virezov_manifest_test {

using namespace testsupport;
namespace fal = dedivu_duze::fal;
namespace spend = dedivu_duze::spend;

class Manifest : public testing::Test {
 protected:
  void SetUp() override {
    dedivu_duze::config::Config settings = dedivu_duze::config::Config::defaults();
    settings.workspace = dir / "workspace";
    settings.data_dir = data;
    settings.save(state / "ambrel.json");
  }

  testsupport::Run manifest(std::map<std::string, std::optional<std::string>> more = {}) {
    std::map<std::string, std::optional<std::string>> env = {{"AMBREL_STATE_DIR", state.string()},
                                                             {"HOME", dir.path().string()},
                                                             {"USERPROFILE", std::nullopt},
                                                             {"AMBREL_RUNTIME", std::nullopt},
                                                             {"LOCALAPPDATA", std::nullopt},
                                                             {"AMBREL_HOST", "updates.test"},
                                                             {"TZ", "UTC"},
                                                             {"VIREZOV_KEYCHAIN_FILE", (dir / "keychain").string()},
                                                             {"VIREZOV_KEYCHAIN_MODE", std::nullopt}};
    for (auto& [k, v] : more) env[k] = v;
    return run({testsupport::virezov(), "manifest"}, env);
  }

  // The golden text with the run's own paths in place of its placeholders.
  std::string golden(const std::string& name) {
    std::string text = read_file(fs::path(VIREZOV_SOURCE_DIR) / "apps/virezov/testdata" / name);
    const fs::path bin = fs::canonical(testsupport::virezov());
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"{BIN}", bin.string()},
                                   {"{SHA}", virezov::digest(bin)},
                                   {"{STATE}", state.string()},
                                   {"{DATA}", data.string()},
                                   {"{RUNTIME}", runtime.string()}}) {
      for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    }
    return text;
  }

  TempDir dir;
  fs::path state = dir / "state";
  fs::path data = dir / "data";
  fs::path runtime = dir / "runtime";
  EnvGuard tz_env{"TZ", "UTC"};
  EnvGuard keychain_env{"VIREZOV_KEYCHAIN_FILE", (dir / "keychain").string()};
  EnvGuard mode_env{"VIREZOV_KEYCHAIN_MODE", std::nullopt};
};

TEST_F(Manifest, FreshInstallation) {
  auto r = manifest();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, golden("manifest-fresh.txt"));
}

// Without AMBREL_RUNTIME the tools are looked for where the ffmpeg component
// installs them: the runtime folder of the state folder.
TEST_F(Manifest, TheComponentsFfmpegIsFoundUnderTheStateFolder) {
  const fs::path npm = state / "runtime/ffmpeg/node_modules/ffmpeg-static";
  write_file(npm / "ffmpeg", "#!/bin/sh\nexit 0\n");
  fs::permissions(npm / "ffmpeg", fs::perms::owner_all);
  auto r = manifest();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\n  ffmpeg: " + (npm / "ffmpeg").string() + "\n"), std::string::npos) << r.out;
}

TEST_F(Manifest, WhatAPersonChangedAndWhatIsBroken) {
  // Skills: one as this build writes it, one changed by hand.
  const auto skills = ambrel_brain::provision::skills();
  write_file(state / "skills" / std::string(skills[0].folder) / "SKILL.md", std::string(skills[0].text));
  write_file(state / "skills" / std::string(skills[1].folder) / "SKILL.md", "правлено руками");
  write_file(state / "skills" / std::string(skills[1].folder) / ".из-сборки", "0000");

  // A model choice and two edited prompts; a prompt of spaces is no edit.
  write_file(state / "модели.json", R"({"models": {"футаж.кадр": " fal-ai/flux/schnell ", "картинка.правка": " "}})");
  write_file(state / "промпты.json",
             R"({"rules": {"футаж.избегать": "blood", "картинка.избегать": "hands", "картинка.правила": "  "}})");

  // Альфа reads; Бета is named by a moved world's settings, and the folder
  // of that name holds settings that do not read.
  const fs::path worlds = data / "миры";
  write_file(worlds / "Альфа/мир.json", R"({"name": "Альфа", "style": {"look": "noir", "palette": "", "camera": ""}})");
  write_file(worlds / "Альфа/лор.md", "Город у моря.\n");
  write_file(worlds / "Альфа/персонажи/anna.json", R"({"name": "Анна", "appearance": "a", "wardrobe": "w"})");
  write_file(worlds / "Альфа/персонажи/boris.json", R"({"name": "Борис", "appearance": "a", "wardrobe": "w"})");
  write_file(worlds / "Альфа/персонажи/broken.json", R"({"name": "Без одежды", "appearance": "a"})");
  write_file(worlds / "Альфа/события.jsonl",
             "{\"at\":1,\"title\":\"t\",\"what\":\"w\"}\nnot an event\n{\"at\":2,\"title\":\"t\",\"what\":\"w\"}\n");
  write_file(worlds / "перенесённый/мир.json", R"({"name": "Бета"})");
  write_file(worlds / "Бета/мир.json", R"({"name":)");

  // ffmpeg from the runtime folder answers; ffprobe beside it exits 1.
  const fs::path npm = runtime / "ffmpeg/node_modules/ffmpeg-static";
  write_file(npm / "ffmpeg", "#!/bin/sh\necho ffmpeg version 7\nexit 0\n");
  write_file(npm / "ffprobe", "#!/bin/sh\necho broken >&2\nexit 1\n");
  fs::permissions(npm / "ffmpeg", fs::perms::owner_all);
  fs::permissions(npm / "ffprobe", fs::perms::owner_all);

  // Keys: spaces only is absent.
  dedivu_duze::secrets::set(state, "FAL_KEY", "   ");
  dedivu_duze::secrets::set(state, "ANTHROPIC_API_KEY", "sk-ant-secret-value");
  dedivu_duze::secrets::set(state, "TELEGRAM_BOT_TOKEN", "123:token-secret");

  // This month: 2.05 $ in four lines, one submission with no outcome; last
  // month's spending is not counted.
  // The command goes by the real clock; so do the dates booked here.
  const common::Clock& clock = common::Clock::system();
  const std::int64_t now = spend::now(clock);
  const auto book = [&](std::int64_t at, double usd, spend::State st, std::optional<std::string> request) {
    spend::note(spend::Ledger{spend::path(state), clock},
                spend::Entry{at, spend::Source::Images, "fal", "m", usd, "", st, std::move(request)});
  };
  book(spend::month_start(clock) - 100, 9, spend::State::Confirmed, std::nullopt);
  book(now, 1.25, spend::State::Confirmed, std::nullopt);
  book(now, 0.5, spend::State::Unknown, "req-1");
  book(now, 0.3, spend::State::Unknown, "req-2");
  book(now, 0, spend::State::Confirmed, "req-2");
  for (const char* id : {"req-1", "req-3"}) {
    fal::Ticket t{id, "fal-ai/flux/dev", "http://127.0.0.1:1/s", std::nullopt, spend::Source::Images, "", 0.1, now};
    write_file(fal::ticket_path(state, id), fal::to_text(t));
  }

  auto r = manifest({{"AMBREL_RUNTIME", runtime.string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, golden("manifest-changed.txt"));
  for (const char* secret : {"sk-ant-secret-value", "token-secret", "ffmpeg version", "broken"})
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
  EXPECT_EQ(r.err, "");
}

}  // namespace virezov_manifest_test

#include "ambrel_brain/settings_items.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ambrel_brain/test_home.hpp"
#include "dedivu_duze/settings/config.hpp"
#include "dedivu_duze/settings/secrets.hpp"
#include "dedivu_duze/settings/secrets_detail.hpp"
#include "dedivu_duze/spending/models.hpp"

namespace ambrel_brain::settings {
namespace ambrel_brain_settings_items_test {

namespace fs = std::filesystem;
using common::json::Json;
using testsupport::read_file;
using testsupport::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace secrets = dedivu_duze::secrets;
namespace config = dedivu_duze::config;

class SettingsItems : public ::testing::Test {
 protected:
  void SetUp() override { secrets::detail::reset_store_hangs(); }
  void TearDown() override { secrets::detail::reset_store_hangs(); }

  testing::Home h;
  fs::path record = h.state / "ambrel.json";
};

// ---- models.set ---------------------------------------------------------------

TEST_F(SettingsItems, ModelsAreStoredAndReachTheRuntime) {
  h.write_settings(R"({"agents": {"defaults": {"model": {"primary": "old"}}}})");
  ::testing::internal::CaptureStdout();
  std::string answer = keep_models(h.paths(), Json{{"models", {{"разговор.основная", "anthropic/claude-sonnet-5"}}}});
  std::string printed = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(answer, R"({"ok":true})");
  EXPECT_EQ(printed, "модели применены к мозгу\n");
  EXPECT_EQ(dedivu_duze::models::name(h.state, "разговор.основная"), "anthropic/claude-sonnet-5");
  EXPECT_EQ(h.settings_json()["agents"]["defaults"]["model"]["primary"], "anthropic/claude-sonnet-5");

  // An empty object keeps the choices and provisions again.
  EXPECT_EQ(keep_models(h.paths(), Json{{"models", Json::object()}}), R"({"ok":true})");
  EXPECT_EQ(dedivu_duze::models::name(h.state, "разговор.основная"), "anthropic/claude-sonnet-5");
}

TEST_F(SettingsItems, ModelsThatDoNotArriveOrDoNotFit) {
  EXPECT_EQ(keep_models(h.paths(), Json::object()), "модели не приехали");
  EXPECT_EQ(keep_models(h.paths(), Json{{"other", 1}}), "модели не приехали");
  EXPECT_EQ(keep_models(h.paths(), Json("models")), "модели не приехали");
  EXPECT_EQ(keep_models(h.paths(), Json{{"models", "ollama/qwen3.5:9b"}}),
            "модели не записались: invalid type: string \"ollama/qwen3.5:9b\", expected a map");
  EXPECT_EQ(keep_models(h.paths(), Json{{"models", {{"разговор.основная", 1}}}}),
            "модели не записались: invalid type: integer `1`, expected a string");
  EXPECT_FALSE(fs::exists(h.state / "skills"));  // nothing was provisioned
}

TEST_F(SettingsItems, AFailedProvisioningIsOnlyPrinted) {
  h.write_settings("[]");
  ::testing::internal::CaptureStdout();
  std::string answer = keep_models(h.paths(), Json{{"models", {{"память.поиск", "mxbai-embed-large"}}}});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "модели записаны, но мозг не перенастроен: настройка раннтайма не объект\n");
  EXPECT_EQ(answer, R"({"ok":true})");
  EXPECT_EQ(dedivu_duze::models::name(h.state, "память.поиск"), "mxbai-embed-large");
}

// ---- secret.set ---------------------------------------------------------------

TEST_F(SettingsItems, SecretsWithoutAProviderAreOnlyStored) {
  h.install_fake_node();
  EXPECT_EQ(keep_secret(h.paths(), Json{{"name", "FAL_KEY"}, {"value", "fal-123"}}), "ключ FAL_KEY сохранён на маке");
  EXPECT_EQ(secrets::get(h.state, "FAL_KEY"), "fal-123");
  EXPECT_FALSE(h.node_ran());
}

TEST_F(SettingsItems, AProviderKeyIsRegisteredThroughStandardInputOnly) {
  const std::string key = "sk-ant-secret-value";
  h.install_fake_node();
  testsupport::EnvGuard inherited("ANTHROPIC_API_KEY", key);  // the daemon's own environment holds it too

  EXPECT_EQ(keep_secret(h.paths(), Json{{"name", "ANTHROPIC_API_KEY"}, {"value", key}}),
            "ключ ANTHROPIC_API_KEY сохранён на маке, профиль модели заведён");
  EXPECT_EQ(secrets::get(h.state, "ANTHROPIC_API_KEY"), key);
  EXPECT_THAT(h.node_argv(), ElementsAre(h.script.string(), "--profile", "ambrel", "models", "auth", "paste-api-key",
                                         "--provider", "anthropic"));
  EXPECT_EQ(h.node_stdin(), key + "\n");
  Json env = h.node_env();
  for (const auto& [name, value] : env.items()) {
    EXPECT_NE(name, "ANTHROPIC_API_KEY");
    EXPECT_THAT(value.get<std::string>(), ::testing::Not(HasSubstr(key))) << name;
  }
}

TEST_F(SettingsItems, ARegistrationThatFailsIsReportedAndTheKeyStays) {
  h.install_fake_node();
  h.node_answers("", "warning: slow disk\r\nError: profile is locked\r\n", 1);
  EXPECT_EQ(keep_secret(h.paths(), Json{{"name", "OPENAI_API_KEY"}, {"value", "sk-openai"}}),
            "ключ OPENAI_API_KEY сохранён на маке, но профиль модели не завёлся: Error: profile is locked");
  EXPECT_EQ(h.node_argv().back(), "openai");
  EXPECT_EQ(secrets::get(h.state, "OPENAI_API_KEY"), "sk-openai");

  h.node_answers("", "", 2);
  EXPECT_EQ(keep_secret(h.paths(), Json{{"name", "OPENAI_API_KEY"}, {"value", "sk-openai"}}),
            "ключ OPENAI_API_KEY сохранён на маке, но профиль модели не завёлся: раннтайм отказал");
}

TEST_F(SettingsItems, WithoutNodeTheProfileCannotBeRegistered) {
  EXPECT_EQ(
      keep_secret(h.paths(), Json{{"name", "ANTHROPIC_API_KEY"}, {"value", "sk-ant"}}),
      "ключ ANTHROPIC_API_KEY сохранён на маке, но профиль модели не завёлся: не найден node в " + h.runtime.string());
  EXPECT_EQ(secrets::get(h.state, "ANTHROPIC_API_KEY"), "sk-ant");
}

TEST_F(SettingsItems, AnEmptyValueRemovesTheSecret) {
  h.install_fake_node();
  for (Json value : {Json(""), Json(5), Json(nullptr)}) {
    secrets::set(h.state, "OPENAI_API_KEY", "sk-openai");
    Json payload{{"name", "OPENAI_API_KEY"}};
    if (!value.is_null()) payload["value"] = value;
    EXPECT_EQ(keep_secret(h.paths(), payload), "ключ OPENAI_API_KEY сохранён на маке") << payload.dump();
    EXPECT_EQ(secrets::get(h.state, "OPENAI_API_KEY"), std::nullopt);
  }
  EXPECT_FALSE(h.node_ran());
}

TEST_F(SettingsItems, SecretsANodeMayNotTouch) {
  secrets::set(h.state, "DUVOVO_ZAZI_KEY", "link-key");
  struct Case {
    Json payload;
    std::string answer;
  };
  const Case cases[] = {
      {Json{{"value", "x"}}, "ключ без имени — нечего сохранять"},
      {Json{{"name", 7}, {"value", "x"}}, "ключ без имени — нечего сохранять"},
      {Json{{"name", ""}}, "ключ без имени — нечего сохранять"},
      {Json{{"name", "DUVOVO_ZAZI_KEY"}, {"value", "mine"}},
       "ключ DUVOVO_ZAZI_KEY не сохранился: это ключ связи самого мака, с ПК его не меняют"},
      {Json{{"name", "DUVOVO_ZAZI_KEY"}},
       "ключ DUVOVO_ZAZI_KEY не сохранился: это ключ связи самого мака, с ПК его не меняют"},
      {Json{{"name", "fal_key"}, {"value", "x"}},
       "ключ fal_key не сохранился: имя ключа — заглавные латинские буквы, цифры и «_»"},
      {Json{{"name", "1PASSWORD"}, {"value", "x"}},
       "ключ 1PASSWORD не сохранился: имя ключа — заглавные латинские буквы, цифры и «_»"},
      {Json{{"name", "MY KEY"}, {"value", "x"}},
       "ключ MY KEY не сохранился: имя ключа — заглавные латинские буквы, цифры и «_»"},
      {Json{{"name", "FAL_KEY"}, {"value", "a\nB=c"}},
       "ключ FAL_KEY не сохранился: в значении ключа не может быть перевода строки"},
  };
  for (const auto& c : cases) EXPECT_EQ(keep_secret(h.paths(), c.payload), c.answer) << c.payload.dump();
  EXPECT_EQ(secrets::get(h.state, "DUVOVO_ZAZI_KEY"), "link-key");
  EXPECT_EQ(secrets::get(h.state, "FAL_KEY"), std::nullopt);
  EXPECT_EQ(secrets::get(h.state, "1PASSWORD"), std::nullopt);
}

// A name the known-secret table does not list is kept like any other secret
// (a key a manifest or a skill reads by name) and never goes to the runtime.
TEST_F(SettingsItems, AnUnknownEnvironmentNameIsStoredAndRemoved) {
  h.install_fake_node();
  EXPECT_EQ(keep_secret(h.paths(), Json{{"name", "WEATHER_API_KEY_2"}, {"value", "w-123"}}),
            "ключ WEATHER_API_KEY_2 сохранён на маке");
  EXPECT_EQ(secrets::get(h.state, "WEATHER_API_KEY_2"), "w-123");
  EXPECT_EQ(keep_secret(h.paths(), Json{{"name", "_X"}, {"value", "y"}}), "ключ _X сохранён на маке");
  EXPECT_EQ(secrets::get(h.state, "_X"), "y");
  EXPECT_EQ(keep_secret(h.paths(), Json{{"name", "WEATHER_API_KEY_2"}}), "ключ WEATHER_API_KEY_2 сохранён на маке");
  EXPECT_EQ(secrets::get(h.state, "WEATHER_API_KEY_2"), std::nullopt);
  EXPECT_FALSE(h.node_ran());
}

TEST_F(SettingsItems, AStoreThatCannotWriteIsReported) {
  testsupport::EnvGuard refuse("VIREZOV_KEYCHAIN_MODE", "refuse");
  write_file(h.dir / "not-a-folder", "");
  auto paths = dedivu_duze::context::Paths::with(h.home, h.dir / "not-a-folder", h.dir / "data");
  EXPECT_THAT(keep_secret(paths, Json{{"name", "FAL_KEY"}, {"value", "fal-123"}}),
              StartsWith("ключ FAL_KEY не сохранился: "));
}

// ---- telegram.allow -----------------------------------------------------------

TEST_F(SettingsItems, AllowListGoesToBothSettingsFiles) {
  h.write_settings(R"({"channels": {"telegram": {"enabled": true, "allowFrom": ["1"]}}, "other": true})");
  EXPECT_EQ(keep_allowed(h.paths(), Json{{"ids", {"111", 222, "333"}}}), "бот отвечает 2 собеседникам");
  EXPECT_THAT(config::Config::load(record).telegram_allow_from, ElementsAre("111", "333"));
  EXPECT_EQ(h.settings_json(), Json::parse(R"({"channels": {"telegram": {"enabled": true, "allowFrom": ["111", "333"]}},
                                               "other": true})"));
  EXPECT_EQ(Json::parse(read_file(h.backup))["channels"]["telegram"]["allowFrom"], Json::array({"1"}));

  EXPECT_EQ(keep_allowed(h.paths(), Json{{"ids", Json::array()}}), "бот отвечает 0 собеседникам");
  EXPECT_THAT(config::Config::load(record).telegram_allow_from, ElementsAre());
  EXPECT_EQ(h.settings_json()["channels"]["telegram"]["allowFrom"], Json::array());

  EXPECT_EQ(keep_allowed(h.paths(), Json{{"ids", "111"}}), "бот отвечает 0 собеседникам");
}

TEST_F(SettingsItems, AllowListKeepsTheRestOfTheSettingsRecord) {
  config::Config settings = config::Config::defaults();
  settings.link_port = 20000;
  settings.save(record);
  h.write_settings(R"({"channels": null})");
  EXPECT_EQ(keep_allowed(h.paths(), Json{{"ids", {"5"}}}), "бот отвечает 1 собеседникам");
  EXPECT_EQ(config::Config::load(record).link_port, 20000);
  EXPECT_EQ(h.settings_json(), Json::parse(R"({"channels": {"telegram": {"allowFrom": ["5"]}}})"));
}

TEST_F(SettingsItems, AllowListWhenTheRuntimeCannotFollow) {
  const std::string runtime_fault = "список сохранён, но раннтайм не поправился: ";
  // Never configured: no runtime settings file.
  EXPECT_THAT(keep_allowed(h.paths(), Json{{"ids", {"1", "2"}}}), StartsWith(runtime_fault));
  EXPECT_THAT(config::Config::load(record).telegram_allow_from, ElementsAre("1", "2"));
  EXPECT_FALSE(fs::exists(h.settings));

  for (const char* text : {"{not json", R"({"channels": {"telegram": "off"}})", R"({"channels": 3})", "[1]"}) {
    h.write_settings(text);
    EXPECT_THAT(keep_allowed(h.paths(), Json{{"ids", {"9"}}}), StartsWith(runtime_fault)) << text;
    EXPECT_EQ(h.settings_text(), text);
    EXPECT_THAT(config::Config::load(record).telegram_allow_from, ElementsAre("9"));
  }
}

TEST_F(SettingsItems, ABrokenSettingsRecordIsNotWrittenOver) {
  write_file(record, "{\"link_port\": ");
  EXPECT_THAT(keep_allowed(h.paths(), Json{{"ids", {"1"}}}), StartsWith("список не сохранился: "));
  EXPECT_EQ(read_file(record), "{\"link_port\": ");
}

}  // namespace ambrel_brain_settings_items_test
}  // namespace ambrel_brain::settings

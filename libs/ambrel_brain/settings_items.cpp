#include "ambrel_brain/settings_items.hpp"

#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "ambrel_brain/provision.hpp"
#include "ambrel_brain/runtime.hpp"
#include "common/child.hpp"
#include "common/files.hpp"
#include "common/out.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/components/runtime_vars.hpp"
#include "dedivu_duze/settings/config.hpp"
#include "dedivu_duze/settings/secrets.hpp"
#include "dedivu_duze/spending/models.hpp"
#include "duvovo_zazi/link.hpp"

namespace ambrel_brain::settings {

namespace {

namespace fs = std::filesystem;
using common::json::Json;
namespace secrets = dedivu_duze::secrets;

// A text member of the payload; empty when missing or of another kind.
std::string text_member(const Json& payload, const char* key) {
  if (!payload.is_object()) return {};
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Upper-case letters, digits and "_", not starting with a digit.
bool environment_name(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// Why a paired PC may not set or remove this secret, or nothing when it may.
std::optional<std::string_view> refusal(std::string_view name, std::string_view value) {
  // The link identity is the Mac's own: replacing or deleting it from a node
  // would cut off every paired PC.
  if (name == dedivu_duze::link::key_item) return "это ключ связи самого мака, с ПК его не меняют";
  if (!environment_name(name)) return "имя ключа — заглавные латинские буквы, цифры и «_»";
  if (value.find_first_of("\r\n") != std::string_view::npos) return "в значении ключа не может быть перевода строки";
  return std::nullopt;
}

std::string_view provider_name(secrets::Provider p) {
  switch (p) {
    case secrets::Provider::Anthropic: return "anthropic";
    case secrets::Provider::OpenAi: return "openai";
    case secrets::Provider::None: break;
  }
  return {};
}

// The last line of the error output that says something, its line end removed.
std::optional<std::string> last_line(std::string_view text) {
  std::optional<std::string> last;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!common::unicode::trim(line).empty()) last = std::string(line);
  }
  return last;
}

// Hands an API key to the runtime's model authentication: the runtime's
// command line with the key on standard input, followed by one line feed. The
// key is never an argument and never in the child's environment. Returns the
// error text, or nothing on success.
std::optional<std::string> register_key(const fs::path& folder, std::string_view name, std::string_view provider,
                                        std::string_view key) {
  auto node = dedivu_duze::find_node(folder);
  if (!node) return fmt::format("не найден node в {}", common::files::display(folder));

  common::child::Command cmd;
  cmd.program = node->string();
  cmd.args = {(folder / runtime::kEntryScript).string(),
              std::string(runtime::kProfileFlag),
              std::string(runtime::kProfile),
              "models",
              "auth",
              "paste-api-key",
              "--provider",
              std::string(provider)};
  // The daemon may itself have been started with the key in its environment.
  cmd.env[std::string(name)] = std::nullopt;
  cmd.in = common::child::Stdio::Pipe;
  cmd.out = common::child::Stdio::Pipe;
  cmd.err = common::child::Stdio::Pipe;

  common::child::Output run;
  try {
    run = common::child::run(cmd, {.input = fmt::format("{}\n", key)});
  } catch (const std::system_error& e) {
    return e.code().message();
  }
  if (run.exit.success()) return std::nullopt;
  return last_line(common::unicode::lossy(run.err)).value_or("раннтайм отказал");
}

// The object at channels.telegram of the runtime's settings, created where
// missing or null; nothing when a member on the way is of another kind.
Json* telegram_channel(Json& doc) {
  Json* at = &doc;
  for (const char* key : {"channels", "telegram"}) {
    if (!at->is_object()) return nullptr;
    Json& member = (*at)[key];
    if (member.is_null()) member = Json::object();
    at = &member;
  }
  return at->is_object() ? at : nullptr;
}

}  // namespace

std::string keep_models(const dedivu_duze::context::Paths& paths, const Json& payload) {
  if (!payload.is_object() || !payload.contains("models")) return "модели не приехали";
  try {
    dedivu_duze::models::keep_all(paths.state, payload.at("models"));
  } catch (const std::exception& e) {
    return fmt::format("модели не записались: {}", e.what());
  }
  try {
    provision::write_skill(paths.home, paths.state, runtime::kProfile);
    common::out::line("модели применены к мозгу");
  } catch (const std::exception& e) {
    common::out::line("модели записаны, но мозг не перенастроен: {}", e.what());
  }
  return R"({"ok":true})";
}

std::string keep_secret(const dedivu_duze::context::Paths& paths, const Json& payload) {
  std::string name = text_member(payload, "name");
  std::string value = text_member(payload, "value");
  if (name.empty()) return "ключ без имени — нечего сохранять";
  if (auto why = refusal(name, value)) return fmt::format("ключ {} не сохранился: {}", name, *why);

  try {
    if (value.empty()) secrets::remove(paths.state, name);
    else secrets::set(paths.state, name, value);
  } catch (const std::exception& e) {
    return fmt::format("ключ {} не сохранился: {}", name, e.what());
  }

  std::string answer = fmt::format("ключ {} сохранён на маке", name);
  if (value.empty()) return answer;
  // Only a provider's API key of the known table goes on to the runtime;
  // any other name is just kept.
  auto row = secrets::known(name);
  std::string_view provider = row ? provider_name(row->provider) : std::string_view();
  if (provider.empty()) return answer;
  if (auto error = register_key(paths.runtime, name, provider, value))
    answer += fmt::format(", но профиль модели не завёлся: {}", *error);
  else answer += ", профиль модели заведён";
  return answer;
}

std::string keep_allowed(const dedivu_duze::context::Paths& paths, const Json& payload) {
  std::vector<std::string> ids;
  if (payload.is_object())
    if (auto it = payload.find("ids"); it != payload.end() && it->is_array())
      for (const Json& id : *it)
        if (id.is_string()) ids.push_back(id.get<std::string>());

  try {
    dedivu_duze::config::Config::edit(
        paths.settings_file(), [&](dedivu_duze::config::Config& settings) { settings.telegram_allow_from = ids; });
  } catch (const std::exception& e) {
    return fmt::format("список не сохранился: {}", e.what());
  }

  try {
    fs::path runtime_settings = provision::config_path(paths.home, runtime::kProfile);
    Json doc = common::json::parse(common::files::read(runtime_settings)).to_json();
    if (!doc.is_object()) throw provision::Error("настройка раннтайма не объект");
    Json* telegram = telegram_channel(doc);
    if (!telegram) throw provision::Error("channels.telegram в настройке раннтайма не объект");
    (*telegram)["allowFrom"] = ids;
    provision::write(runtime_settings, doc);
  } catch (const std::exception& e) {
    return fmt::format("список сохранён, но раннтайм не поправился: {}", e.what());
  }
  return fmt::format("бот отвечает {} собеседникам", ids.size());
}

common::work::Kinds work_kinds(const dedivu_duze::context::Paths& paths) {
  using common::work::answering;
  return {
      {"models.set", answering([paths](const Json& p) { return keep_models(paths, p); })},
      {"secret.set", answering([paths](const Json& p) { return keep_secret(paths, p); })},
      {"telegram.allow", answering([paths](const Json& p) { return keep_allowed(paths, p); })},
  };
}

}  // namespace ambrel_brain::settings

/*
 * Finds the owner bot's token and the owner's chat, and sends the owner's messages, pictures and
 * videos through the Bot API. The token comes first from the runtime's own settings file and
 * otherwise from the secret store. `Телеграм` keeps the token, chat and API it was built with, and
 * passes each viewer call to the matching sender function. Every file is read whole into memory
 * before anything is sent.
 */
#include "telegram/owner.hpp"

#include <system_error>

#include "ambrel_brain/provision.hpp"
#include "common/files.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/settings/secrets.hpp"
#include "dedivu_duze/telegram/sender.hpp"

namespace virezov {

namespace fs = std::filesystem;
namespace telegram = dedivu_duze::telegram;
using common::json::Json;

namespace {

// The runtime's own Telegram channel token, when its settings file holds a
// real one.
std::optional<std::string> runtime_token(const fs::path& home) {
  std::optional<std::string> text;
  try {
    text = common::files::read_if_exists(ambrel_brain::provision::config_path(home, "ambrel"));
  } catch (const std::system_error&) {
    return std::nullopt;  // unreadable: the secret store is asked instead
  }
  // An absent settings file names no token, so the secret store is asked.
  if (!text) return std::nullopt;
  return токен_в_настройке(*text);
}

// The whole file, or the system's text of the failed read without the path
// (a path may say more about the machine than a chat should hear).
std::string read_whole(const fs::path& file) {
  try {
    return common::files::read(file);
  } catch (const std::system_error& e) {
    throw telegram::Error(e.code().message());
  }
}

}  // namespace

std::optional<std::string> токен_в_настройке(std::string_view text) {
  // The file is the runtime's: anything unexpected in it only means that it
  // names no token.
  Json j = Json::parse(common::files::skip_bom(text), nullptr, /*allow_exceptions=*/false);
  const Json* at = common::json::find(j, {"channels", "telegram", "botToken"});
  if (!at || !at->is_string()) return std::nullopt;
  const auto& token = at->get_ref<const std::string&>();
  // The token is tested trimmed but returned untrimmed: "  2:runtime " comes back with its spaces,
  // while " \t " and "__x" give none.
  if (common::unicode::trim(token).empty() || token.starts_with("__")) return std::nullopt;
  return token;
}

telegram::Api owner_api(const dedivu_duze::context::Context& context) {
  return telegram::Api{context.services.telegram, context.http.factory(), &context.clock};
}

std::string токен_хозяина(const dedivu_duze::context::Paths& paths) {
  // A usable runtime token wins even when the secret store also holds one.
  if (auto token = runtime_token(paths.home)) return std::move(*token);
  auto secret = dedivu_duze::secrets::lookup(paths.state, "TELEGRAM_BOT_TOKEN");
  switch (secret.kind) {
    case dedivu_duze::secrets::Lookup::Kind::Found: return std::move(secret.value);
    // A failing store is reported as its own error, not treated as an absent token.
    case dedivu_duze::secrets::Lookup::Kind::Failed: throw telegram::Error(secret.error);
    case dedivu_duze::secrets::Lookup::Kind::Absent: break;
  }
  throw telegram::Error("нет токена бота");
}

Телеграм::Телеграм(std::string token, std::string chat, telegram::Api api)
    : token_(std::move(token)), chat_(std::move(chat)), api_(std::move(api)) {}

Телеграм Телеграм::хозяина(const dedivu_duze::config::Config& settings, const dedivu_duze::context::Context& context) {
  // The token is looked up before the chat, so a missing token is the error even when nobody may
  // receive reels.
  std::string token = токен_хозяина(context.paths);
  // List order decides: with 101 (Chat), 202 (Video) and 303 (Video), the chat is 202.
  for (const auto& person : settings.who_can().list)
    if (person.allowed(dedivu_duze::people::Skill::Video))
      return Телеграм(std::move(token), person.id, owner_api(context));
  throw telegram::Error("некому отправить: в списке нет никого с роликами");
}

void Телеграм::сказать(std::string_view text) { telegram::tell(api_, token_, chat_, text); }

void Телеграм::спросить(std::string_view text, const zizada_vazuvora::shoot::Ряды& rows) {
  telegram::ask(api_, token_, chat_, text, rows);
}

void Телеграм::картинки(std::string_view caption, const std::vector<fs::path>& pictures) {
  std::vector<std::string> jpegs;
  jpegs.reserve(pictures.size());
  // All pictures are read and held before the album goes out, so a failed read of the second of
  // three sends nothing.
  for (const auto& p : pictures) jpegs.push_back(read_whole(p));
  telegram::send_album(api_, token_, chat_, caption, std::move(jpegs));
}

void Телеграм::клип(std::string_view caption, const fs::path& video, const zizada_vazuvora::shoot::Ряды& rows) {
  telegram::send_video_asking(api_, token_, chat_, caption, read_whole(video), rows);
}

void Телеграм::ролик(std::string_view caption, const fs::path& video) {
  telegram::send_video(api_, token_, chat_, caption, read_whole(video));
}

}  // namespace virezov

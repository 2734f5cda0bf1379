// The owner's side of Telegram: the owner bot's token, the owner's chat, and
// `Телеграм`, the owner target through which notices go and through which reel
// shoots and castings talk to the owner (it is their viewer).
//
// Token and chat are looked up anew whenever a target is built; a target keeps
// them unchanged for every message it sends. Failures throw
// `dedivu_duze::telegram::Error`, whose text never holds the token. Nothing
// here prints.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dedivu_duze/settings/config.hpp"
#include "dedivu_duze/settings/context.hpp"
#include "dedivu_duze/settings/paths.hpp"
#include "dedivu_duze/telegram/bot_api.hpp"
#include "zizada_vazuvora/shoot/viewer.hpp"

namespace virezov {

// The Bot API the owner's messages go to: the context's Telegram address,
// reached by the context's HTTP clients, a throttled request waited out on
// the context's clock.
dedivu_duze::telegram::Api owner_api(const dedivu_duze::context::Context& context);

// The token of the runtime's settings text, as `токен_хозяина` takes it from
// the file: "/channels/telegram/botToken" when it is a string that is not
// blank and does not start with "__"; none for anything else.
std::optional<std::string> токен_в_настройке(std::string_view text);

// The owner bot's token, first hit wins: the agent runtime's own Telegram
// channel token ("/channels/telegram/botToken" of its settings file for the
// profile "ambrel" in the user's home) when it is a string that is not blank
// and does not start with "__" (a placeholder), exactly as stored; else the
// secret TELEGRAM_BOT_TOKEN of the state folder. Throws with the secret
// store's failure, or with "нет токена бота" when neither holds one.
std::string токен_хозяина(const dedivu_duze::context::Paths& paths);

class Телеграм final : public zizada_vazuvora::shoot::Зритель {
 public:
  Телеграм(std::string token, std::string chat, dedivu_duze::telegram::Api api);

  // The owner's target: the token as found in the context's folders (its
  // error first), then the chat of the first person of the settings' people
  // who may receive reels ("некому отправить: в списке нет никого с роликами"
  // when nobody may); messages go by the context's HTTP clients.
  static Телеграм хозяина(const dedivu_duze::config::Config& settings, const dedivu_duze::context::Context& context);

  const std::string& chat() const { return chat_; }

  void сказать(std::string_view text) override;
  void спросить(std::string_view text, const zizada_vazuvora::shoot::Ряды& rows) override;
  // Every file is read before anything is sent: an unreadable one sends
  // nothing and throws the system's text of the failed read (without the path).
  void картинки(std::string_view caption, const std::vector<std::filesystem::path>& pictures) override;
  void клип(std::string_view caption, const std::filesystem::path& video,
            const zizada_vazuvora::shoot::Ряды& rows) override;
  void ролик(std::string_view caption, const std::filesystem::path& video) override;

 private:
  std::string token_;
  std::string chat_;
  dedivu_duze::telegram::Api api_;
};

}  // namespace virezov

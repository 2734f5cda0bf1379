#include "dedivu_duze/chores/facts.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/blocking.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/settings/secrets.hpp"

namespace dedivu_duze::facts {

std::string Facts::wrap(std::string_view prompt) const {
  if (text.empty() && unavailable.empty()) return std::string(prompt);
  std::string out = fmt::format("{}\n\n{}", prompt, text);
  if (!unavailable.empty()) out += fmt::format("\nНедоступно: {}\n", fmt::join(unavailable, "; "));
  return out;
}

boost::asio::awaitable<void> add_calendar(Facts& facts, std::filesystem::path state, const common::Clock& clock,
                                          calendar::FetchOptions options) {
  secrets::Lookup link = co_await common::blocking([&] { return secrets::lookup(state, "CALENDAR_ICS_URL"); });
  if (link.kind == secrets::Lookup::Kind::Failed) {
    facts.unavailable.push_back(fmt::format("ссылка на календарь не читается: {}", link.error));
    co_return;
  }
  if (link.kind == secrets::Lookup::Kind::Absent || common::unicode::trim(link.value).empty()) {
    facts.unavailable.push_back("календарь не подключён (нет секретной ссылки iCal)");
    co_return;
  }
  std::string feed;
  std::string reason;
  try {
    feed = co_await calendar::fetch(std::move(link.value), std::move(options));
  } catch (const calendar::FetchError& e) {
    reason = fmt::format("календарь не открылся: {}", e.what());
  }
  if (!reason.empty()) {
    facts.unavailable.push_back(std::move(reason));
    co_return;
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  // Reading a feed of many megabytes is work for the blocking pool, not for
  // an I/O thread; the feed is let go once read.
  const auto lines = co_await common::blocking([&] {
    auto events = calendar::parse(feed, now);
    std::string().swap(feed);
    return calendar::today(events, now);
  });
  facts.text += "Календарь на сегодня:\n";
  for (const auto& line : lines) facts.text += fmt::format("— {}\n", line);
  if (lines.empty()) facts.text += "— пусто\n";
}

boost::asio::awaitable<void> add_mail(Facts& facts, std::filesystem::path state, const config::Config& settings,
                                      mail::Options options) {
  if (!settings.mailbox) {
    facts.unavailable.push_back("почта не настроена");
    co_return;
  }
  // The Keychain may take seconds to answer.
  secrets::Lookup password = co_await common::blocking([&] { return secrets::lookup(state, "IMAP_PASSWORD"); });
  if (password.kind == secrets::Lookup::Kind::Failed) {
    facts.unavailable.push_back(fmt::format("пароль от почты не читается: {}", password.error));
    co_return;
  }
  if (password.kind == secrets::Lookup::Kind::Absent || common::unicode::trim(password.value).empty()) {
    facts.unavailable.push_back("пароль от почты не задан");
    co_return;
  }

  // The worker reads copies kept in this frame; the lambda itself owns nothing,
  // as a temporary with owning captures in a co_await is not safe under GCC 12.
  const mail::Mailbox box = *settings.mailbox;
  const std::string secret = std::move(password.value);
  std::vector<mail::Letter> letters;
  std::string reason;
  try {
    letters = co_await common::blocking([&] { return mail::unread(box, secret, options); });
  } catch (const mail::Error& e) {
    reason = fmt::format("почта не открылась: {}", e.what());
  } catch (const std::exception& e) {
    reason = fmt::format("чтение почты сорвалось: {}", e.what());
  }
  if (!reason.empty()) {
    facts.unavailable.push_back(std::move(reason));
    co_return;
  }
  facts.text += fmt::format("\nНепрочитанных писем: {}\n", letters.size());
  for (const auto& l : letters) facts.text += fmt::format("— {} | {} | {}\n", l.from, l.subject, l.snippet);
}

}  // namespace dedivu_duze::facts

// The facts of one job run: text blocks gathered from the sources a job names
// and, for each source that failed, the reason, which the agent is told.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "dedivu_duze/chores/calendar.hpp"
#include "dedivu_duze/chores/mail.hpp"
#include "dedivu_duze/settings/config.hpp"

namespace dedivu_duze::facts {

struct Facts {
  std::string text;                      // the blocks, in gathering order
  std::vector<std::string> unavailable;  // one reason per failed source

  // The prompt with the facts: unchanged when there are none; else the
  // prompt, "\n\n" and the blocks, then "\nНедоступно: {reasons joined by
  // "; "}\n" when a source failed.
  std::string wrap(std::string_view prompt) const;
};

// Appends today's events of the feed behind the secret CALENDAR_ICS_URL of the
// secret store in `state`:
//   "Календарь на сегодня:\n" and "— {line}\n" each, or "— пусто\n";
// or pushes one reason when the secret cannot be read, is not set, or the
// feed cannot be downloaded. The link appears in no reason.
boost::asio::awaitable<void> add_calendar(Facts& facts, std::filesystem::path state, const common::Clock& clock,
                                          calendar::FetchOptions options = {});

// Appends the block of unread letters of the settings' mailbox:
//   "\nНепрочитанных писем: {n}\n" and "— {from} | {subject} | {snippet}\n" each;
// or pushes one reason when there is no mailbox, no password (the secret
// IMAP_PASSWORD in `state`) or the mail cannot be read. The read runs on a blocking
// thread; nothing else is touched while it runs.
boost::asio::awaitable<void> add_mail(Facts& facts, std::filesystem::path state, const config::Config& settings,
                                      mail::Options options = {});

}  // namespace dedivu_duze::facts

// The facts of one job run: text blocks gathered from the sources a job names
// and, for each source that failed, the reason, which the agent is told.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "dedivu_duze/chores/mail.hpp"
#include "dedivu_duze/settings/config.hpp"

namespace dedivu_duze::facts {

struct Facts {
  std::string text;                      // the blocks, in gathering order
  std::vector<std::string> unavailable;  // one reason per failed source
};

// Appends the block of unread letters of the settings' mailbox:
//   "\nНепрочитанных писем: {n}\n" and "— {from} | {subject} | {snippet}\n" each;
// or pushes one reason when there is no mailbox, no password (the secret
// IMAP_PASSWORD) or the mail cannot be read. The read runs on a blocking
// thread; nothing else is touched while it runs.
boost::asio::awaitable<void> add_mail(Facts& facts, const config::Config& settings, mail::Options options = {});

}  // namespace dedivu_duze::facts

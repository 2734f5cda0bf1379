// The settings record of the mail facts' IMAP account (the settings key
// "mailbox"). Reading the mail itself is chores/mail.hpp's; this header holds
// only the record, so that the settings need not know the IMAP client.
#pragma once

#include <cstdint>
#include <string>

namespace dedivu_duze::mail {

// "INBOX"
inline std::string default_folder() { return "INBOX"; }

// The IMAP account of the mail facts; its password is the secret IMAP_PASSWORD,
// never a key here. In the settings file: {"host", "port" (993 when absent),
// "user", "folder" ("INBOX" when absent)}.
struct Mailbox {
  std::string host;
  std::uint16_t port = 993;
  std::string user;
  std::string folder = default_folder();
  bool operator==(const Mailbox&) const = default;
};

}  // namespace dedivu_duze::mail

// Unread mail: reading the newest unread letters of one folder of the IMAP
// account of the settings key "mailbox" (its record is settings/mailbox.hpp's)
// without marking any of them read.
//
// `unread` speaks IMAP over one connection: port 993 is TLS from the first
// byte; any other port must offer STARTTLS, or nothing is sent past
// CAPABILITY (there is no plain-text mode). The server's certificate is checked
// for the host name against the system's roots. LOGIN, SELECT, SEARCH UNSEEN,
// one FETCH of (BODY.PEEK[HEADER] BODY.PEEK[TEXT]<0.2048>) for the 25 highest
// numbers, LOGOUT. Error texts never hold the password. Blocking; safe to call
// from any thread.
//
// Implemented in mail.cpp (the IMAP client) and letters.cpp (reading letters
// out of the FETCH answers).
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "dedivu_duze/settings/mailbox.hpp"

namespace dedivu_duze::mail {

struct Letter {
  std::string from;     // the first From header, decoded; empty when none
  std::string subject;  // the first Subject, decoded; "(без темы)" when none or empty
  std::string date;     // the first Date; empty when none
  std::string snippet;  // at most 300 characters of the text
  bool operator==(const Letter&) const = default;
};

struct Options {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(20);  // TCP and TLS handshake
  std::chrono::milliseconds answer_timeout = std::chrono::seconds(60);   // each command's whole answer
  // A PEM file of authorities trusted instead of the system's roots (tests).
  std::optional<std::string> ca_file;
};

// A failed read; what() is the text for people ("почта не пустила: …" when
// the server refused the login).
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The newest unread letters (at most 25), in the order the server sends them.
std::vector<Letter> unread(const Mailbox& mailbox, const std::string& password, const Options& options = {});

// The letters of the untagged answers to a FETCH of BODY[HEADER] and
// BODY[TEXT] for the `asked` message numbers, in answer order: the first
// answer that carries a part for each number asked. Other answers, FETCH
// answers for other numbers and answers that carry neither part are skipped.
// Throws Error when the answers are cut or malformed.
std::vector<Letter> letters(std::string_view fetch_answers, std::span<const std::uint32_t> asked);
// One letter from its header block and the first bytes of its text.
Letter letter(std::string_view header, std::string_view text);
// The first words of a letter's text, quoted text and signature left out.
std::string snippet(std::string_view text);

}  // namespace dedivu_duze::mail

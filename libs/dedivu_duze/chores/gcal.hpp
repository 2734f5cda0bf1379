// Calendar changes: the changes the agent asks for in its answer, and carrying
// them out on the owner's primary Google Calendar (Calendar API v3), signing in
// each time with the stored OAuth refresh token.
//
// The agent's answer holds, between its first "{" and its last "}", one object
//   {"changes": [{"action": "create", "title", "start", "end", "description"?},
//                {"action": "move", "id", "start", "end"},
//                {"action": "cancel", "id"}]}
// with times in epoch seconds. One bad change rejects the whole answer.
//
// Every operation reads the three Google secrets afresh, gets its own access
// token and its own HTTP clients; nothing is cached. Error texts never hold a
// secret or a token. Functions block their thread for at most about two
// request time-outs; safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "dedivu_duze/settings/net.hpp"
#include "dedivu_duze/settings/secrets.hpp"

namespace dedivu_duze::gcal {

struct Create {
  std::string title;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::optional<std::string> description;
  bool operator==(const Create&) const = default;
};
struct Move {
  std::string id;
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool operator==(const Move&) const = default;
};
struct Cancel {
  std::string id;
  bool operator==(const Cancel&) const = default;
};

struct Change {
  std::variant<Create, Move, Cancel> what;
  bool operator==(const Change&) const = default;
  // "создана «{title}» на {when}", "перенесена {id} на {when}", "отменена {id}".
  std::string describe() const;
};

// The changes of the agent's answer, or std::nullopt when it has no readable
// changes object.
std::optional<std::vector<Change>> changes_from_answer(std::string_view answer);

// The failure of one operation; what() is the text for people.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What Google returned for a created or moved event, read leniently.
struct Entry {
  std::string id;
  std::string summary;
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool operator==(const Entry&) const = default;
};

// Where and how Google is reached: the caller names the services (the
// context's `services.google_oauth` and `services.google_calendar`), hands in
// the client factory (the daemon's, with the owner's proxy) and names the
// state folder of the secret store.
struct Google {
  std::string oauth;
  std::string calendar;
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);  // of each request
  net::ClientFactory client;
  std::filesystem::path state;  // the state folder whose secret store holds the Google secrets
};

// The local date and time "%d.%m %H:%M", or the decimal seconds when the
// instant cannot be placed in the calendar.
std::string when(std::int64_t epoch);
// RFC 3339 in the process's time zone with its offset ("2025-03-05T14:30:00+03:00"),
// or an empty text when the instant cannot be placed.
std::string rfc3339(std::int64_t epoch);
// "dateTime" read as RFC 3339, else "date" as the UTC midnight of that day, else 0.
std::int64_t stamp(const common::json::Json& value);
Entry entry(const common::json::Json& value);

// The secret's value as stored; Error when the store fails, or the secret is
// missing or blank.
std::string secret(const Google& google, std::string_view name);
// A fresh access token for the stored refresh token.
std::string access_token(const Google& google);
// The JSON of a 2xx answer; Error "Google ответил {status}: {body}" otherwise.
common::json::Json json_or_error(const net::Response& response);

Entry create(const Google& google, const std::string& title, std::int64_t start, std::int64_t end,
             const std::optional<std::string>& description);
Entry move_to(const Google& google, const std::string& id, std::int64_t start, std::int64_t end);
void cancel(const Google& google, const std::string& id);
// The change carried out: the event for create and move, nothing for cancel.
std::optional<Entry> apply(const Google& google, const Change& change);

}  // namespace dedivu_duze::gcal

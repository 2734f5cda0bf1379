// The Telegram Bot API as both bots speak it: method and file addresses under
// an endpoint, the inline keyboard, the text of a refused request, and one way
// to make a request whose failure never shows the bot token.
//
// The token travels only in the request path ("/bot{token}/{method}"). No text
// made here contains it: transport failures are told without the request URL,
// and every text also has the token itself replaced, so that a library text
// that happens to quote the URL cannot leak it.
//
// Everything here is stateless and safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/error_text.hpp"
#include "common/json.hpp"
#include "dedivu_duze/settings/net.hpp"

namespace dedivu_duze::telegram {

// Where and how calls go: the endpoint (scheme and host, no "/" at the end;
// the context's `services.telegram`) and the factory of HTTP clients, each
// with a whole-request time-out (the caller's: the daemon's or the command's,
// with the owner's proxy), and the clock on which the owner's sender waits
// out a throttled request (the guest bot waits on its own).
struct Api {
  std::string endpoint;
  net::ClientFactory client;
  common::Clock* clock = &common::Clock::system();
};

// "{endpoint}/bot{token}/{method}".
std::string method_url(const Api& api, std::string_view token, std::string_view method);
// "{endpoint}/file/bot{token}/{file path}".
std::string file_url(const Api& api, std::string_view token, std::string_view file_path);

// An inline keyboard: rows in order, each an ordered list of (label, callback data).
using Button = std::pair<std::string, std::string>;
using Rows = std::vector<std::vector<Button>>;

// {"inline_keyboard": [[{"text": label, "callback_data": data}, ...], ...]}.
common::json::OrderedJson клавиатура(const Rows& rows);

// A failed call. Its text never holds the bot token.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The owner side's error text of a reply that was not accepted (see
// `send_refusal`), whatever its status: "телеграм ответил {status}:
// {reason}", where the reason is the body's "description" when the body is a
// JSON object with a string there, else the body's first 300 characters,
// trimmed; "телеграм ответил {status}" when that is empty.
std::string отказ(long status, std::string_view body);
std::string отказ(const net::Response& reply);

// The longest pause a throttled bot waits for before it calls again, whatever
// Telegram asks.
inline constexpr std::chrono::seconds kRetryAfterMost{60};

// The pause Telegram asks a throttled bot to keep: for a 429 whose body holds
// "parameters": {"retry_after": seconds > 0}, those seconds, at most
// `kRetryAfterMost`; std::nullopt for any other reply.
std::optional<std::chrono::seconds> retry_after(const net::Response& reply);

// Whether a getFile "file_path" stays inside the bot's file folder: no empty,
// "." or ".." segment between its "/"s (a server resolves those before it
// looks for the file, escaped or not).
bool file_path_ok(std::string_view file_path);

// Replies are read with `common::json::from_outside`: one nested past its
// limit is no JSON.
//
// The file path of a getFile reply: its "result"."file_path" string. Throws
// Error "телеграм ответил на getFile не JSON" or "телеграм не отдал путь к
// файлу" (the path is checked by `Connection::get_file`, not here).
std::string file_path_of(std::string_view body);

// How a send (a message, a picture, a video) was answered: std::nullopt when
// the reply is a JSON object whose "ok" is true, else the refusal's text
// "телеграм ответил {status and its reason phrase}: {the reply's
// "description", or "без объяснения"}", bytes that are not UTF-8 replaced.
common::ErrorText send_refusal(long status, std::string_view body);

// `text` with every occurrence of `token` replaced by "***", and with the
// secrets of URLs hidden as `net::redact` does.
std::string scrub(std::string_view text, std::string_view token);

// A built client and the request bodies the Bot API takes. Every failure to
// build the client or to complete a request throws Error with a text free of
// the URL and the token; a reply of any status is returned.
class Connection {
 public:
  Connection(const Api& api, std::string_view token, std::chrono::nanoseconds timeout);

  // POST of `body` as compact JSON (application/json).
  net::Response post_json(std::string_view method, const common::json::OrderedJson& body);
  // POST of a multipart form; the parts' bytes are not copied.
  net::Response post_form(std::string_view method, std::vector<net::FormPart> form);
  // GET of the method with the query parameters in order (values escaped).
  net::Response get(std::string_view method, const std::vector<std::pair<std::string, std::string>>& query);
  // GET of a file at the download address of its path (as getFile gave it),
  // at most `net::kMediaLimit` bytes; other replies may have `net::kReplyLimit`.
  // A path that is not `file_path_ok` is refused with "телеграм не отдал путь
  // к файлу" and nothing is fetched.
  net::Response get_file(std::string_view file_path);

  // `scrub` with this connection's token.
  std::string scrub(std::string_view text) const;

 private:
  net::Response send(std::string_view method, std::string url, net::Request request,
                     std::uint64_t limit = net::kReplyLimit);

  Api api_;
  std::string token_;
  net::Client client_;
};

// Compact JSON text of a value made of texts the callers gave; bytes that are
// not UTF-8 are replaced rather than refused.
std::string compact(const common::json::OrderedJson& value);

}  // namespace dedivu_duze::telegram

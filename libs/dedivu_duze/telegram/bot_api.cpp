/*
 * Builds Bot API addresses, inline keyboards and the texts of refused replies, and wraps one HTTP
 * client in a Connection whose failures never quote the URL or the token. Every request goes
 * through the private `send`, which sets the reply-size limit on the client and turns transport
 * errors into Error with the token scrubbed. Reply bodies are parsed with `from_outside`, so a
 * body that is no JSON gives a discarded value, and the readers here turn that into a fallback
 * text or an Error.
 */
#include "dedivu_duze/telegram/bot_api.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include <fmt/format.h>

#include "common/unicode.hpp"
#include "dedivu_duze/settings/reason_phrase.hpp"

namespace dedivu_duze::telegram {

namespace unicode = common::unicode;
using common::json::OrderedJson;

// The token goes into the path as given, unescaped.
std::string method_url(const Api& api, std::string_view token, std::string_view method) {
  return fmt::format("{}/bot{}/{}", api.endpoint, token, method);
}

std::string file_url(const Api& api, std::string_view token, std::string_view file_path) {
  return fmt::format("{}/file/bot{}/{}", api.endpoint, token, file_path);
}

// Example: {{{"a","x"}}} gives {"inline_keyboard":[[{"text":"a","callback_data":"x"}]]}; an empty
// row becomes an empty inner array.
OrderedJson клавиатура(const Rows& rows) {
  OrderedJson list = OrderedJson::array();
  for (const auto& row : rows) {
    OrderedJson buttons = OrderedJson::array();
    for (const auto& [label, data] : row) buttons.push_back(OrderedJson{{"text", label}, {"callback_data", data}});
    list.push_back(std::move(buttons));
  }
  return OrderedJson{{"inline_keyboard", std::move(list)}};
}

std::string compact(const OrderedJson& value) {
  // No indentation, non-ASCII kept as UTF-8, and invalid UTF-8 replaced with U+FFFD instead of the
  // dump throwing.
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string отказ(long status, std::string_view body) {
  // Made valid UTF-8 first, so both the JSON reading and the 300-character cut work on whole
  // characters.
  std::string text = unicode::lossy(body);
  std::string reason;
  auto parsed = common::json::from_outside(text);
  // An array or a discarded parse gives `end()`, which takes the fallback branch.
  auto description = parsed.is_object() ? parsed.find("description") : parsed.end();
  if (description != parsed.end() && description->is_string()) {
    reason = description->get_ref<const std::string&>();
  } else {
    // A body not in Telegram's form (a proxy's HTML page, plain text) is
    // shown by its first 300 characters.
    std::size_t at = 0;
    // Counts characters, not bytes: each step advances by one character's byte length, so 300
    // Cyrillic letters take 600 bytes and the cut never splits a character.
    for (int n = 0; n < 300 && at < text.size(); ++n) at += unicode::decode(std::string_view(text).substr(at)).length;
    reason = text.substr(0, at);
  }
  std::string_view trimmed = unicode::trim(reason);
  // A description of only whitespace falls back to the status alone.
  if (trimmed.empty()) return fmt::format("телеграм ответил {}", status);
  return fmt::format("телеграм ответил {}: {}", status, trimmed);
}

std::string отказ(const net::Response& reply) { return отказ(reply.status, reply.body); }

std::optional<std::chrono::seconds> retry_after(const net::Response& reply) {
  // Only a 429 is read; a retry_after in any other reply is ignored.
  if (reply.status != 429) return std::nullopt;
  auto parsed = common::json::from_outside(reply.body);
  const common::json::Json* after = common::json::find(parsed, {"parameters", "retry_after"});
  // The parser reads every integer from 0 up as unsigned: a negative or a
  // fractional pause is no pause asked for.
  if (!after || !after->is_number_unsigned() || after->get<std::uint64_t>() == 0) return std::nullopt;
  // Clamped: a retry_after of 3600 gives 60 seconds.
  return std::chrono::seconds(std::min<std::uint64_t>(after->get<std::uint64_t>(), kRetryAfterMost.count()));
}

bool file_path_ok(std::string_view file_path) {
  for (;;) {
    std::size_t slash = file_path.find('/');
    std::string_view segment = file_path.substr(0, slash);
    // "photos/a.jpg" passes; "", "/a", "a/", "a//b" and "a/../b" fail because some segment is
    // empty, "." or "..".
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    file_path.remove_prefix(slash + 1);
  }
}

std::string file_path_of(std::string_view body) {
  auto reply = common::json::from_outside(body);
  if (reply.is_discarded()) throw Error("телеграм ответил на getFile не JSON");
  const common::json::Json* path = common::json::find(reply, {"result", "file_path"});
  if (!path || !path->is_string()) throw Error("телеграм не отдал путь к файлу");
  return path->get<std::string>();
}

common::ErrorText send_refusal(long status, std::string_view body) {
  auto reply = common::json::from_outside(body);
  // Only the JSON boolean true counts: a missing "ok" defaults to false, and "ok": 1 is a refusal.
  if (reply.is_object() && reply.value("ok", common::json::Json(false)) == common::json::Json(true))
    return std::nullopt;
  std::string description = "без объяснения";
  if (const common::json::Json* said = common::json::find(reply, {"description"}); said && said->is_string())
    description = common::unicode::lossy(said->get_ref<const std::string&>());
  std::string_view phrase = net::reason_phrase(status);
  // With a reason phrase the code reads like "429 Too Many Requests"; without one it is the bare
  // number.
  std::string code = phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
  return fmt::format("телеграм ответил {}: {}", code, description);
}

std::string scrub(std::string_view text, std::string_view token) {
  std::string out(text);
  if (!token.empty()) {
    // The search resumes three bytes on, just past the inserted "***", so replaced text is not
    // scanned again; an empty token is skipped because it would match at every position.
    for (std::size_t at = out.find(token); at != std::string::npos; at = out.find(token, at + 3))
      out.replace(at, token.size(), "***");
  }
  return net::redact(out);
}

Connection::Connection(const Api& api, std::string_view token, std::chrono::nanoseconds timeout)
    : api_(api), token_(token), client_([&] {
        try {
          return api.client(timeout);
        } catch (const std::exception& e) {
          throw Error(telegram::scrub(e.what(), token));
        }
      }()) {}

std::string Connection::scrub(std::string_view text) const { return telegram::scrub(text, token_); }

namespace {

// Percent-escapes everything but unreserved characters (and "/" where asked),
// so a value from outside cannot add query parameters or change the path.
std::string escape(std::string_view s, bool keep_slash) {
  std::string out;
  for (unsigned char c : s) {
    // Bytes are taken as unsigned char, which `std::isalnum` needs; "a b&c" becomes "a%20b%26c".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) out += char(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

net::Response Connection::send(std::string_view method, std::string url, net::Request request, std::uint64_t limit) {
  request.url = std::move(url);
  // The limit is set before every send, so the media limit of `get_file` does not carry over to
  // later calls, which reset it to the default `kReplyLimit`.
  client_.set_limit(limit);
  try {
    return client_.send(request);
  } catch (const net::Error& e) {
    // The client's own text names the URL, and with it the token: say which
    // method failed and why, nothing more.
    throw Error(scrub(fmt::format("запрос {} не прошёл: {}", method, e.reason())));
  }
}

net::Response Connection::post_json(std::string_view method, const OrderedJson& body) {
  net::Request r;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = compact(body);
  r.method = "POST";
  return send(method, method_url(api_, token_, method), std::move(r));
}

net::Response Connection::post_form(std::string_view method, std::vector<net::FormPart> form) {
  net::Request r;
  r.form = std::move(form);
  r.method = "POST";
  return send(method, method_url(api_, token_, method), std::move(r));
}

net::Response Connection::get(std::string_view method, const std::vector<std::pair<std::string, std::string>>& query) {
  std::string url = method_url(api_, token_, method);
  char sep = '?';
  for (const auto& [k, v] : query) {
    // Slashes are escaped too here, so a value cannot change the path.
    url += fmt::format("{}{}={}", sep, escape(k, false), escape(v, false));
    sep = '&';
  }
  return send(method, std::move(url), net::Request{});
}

net::Response Connection::get_file(std::string_view file_path) {
  // Checked before escaping: escaping keeps "/" and ".", so a ".." segment would still reach the
  // server.
  if (!file_path_ok(file_path)) throw Error("телеграм не отдал путь к файлу");
  return send("file", file_url(api_, token_, escape(file_path, true)), net::Request{}, net::kMediaLimit);
}

}  // namespace dedivu_duze::telegram

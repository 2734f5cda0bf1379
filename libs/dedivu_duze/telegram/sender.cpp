#include "dedivu_duze/telegram/sender.hpp"

#include <functional>
#include <optional>

#include <fmt/format.h>

#include "common/unicode.hpp"

namespace dedivu_duze::telegram {

namespace unicode = common::unicode;
using common::json::OrderedJson;

namespace {

// A message holds whole lines up to this many characters (the "\n" after
// each counted); Telegram itself takes up to 4,096.
constexpr std::size_t kChunk = 3500;
// A longer line is cut at its last space within this many characters of the
// cut, so that words stay whole where they can.
constexpr std::size_t kCutWindow = 500;
// Telegram takes 2 to 10 pictures per album.
constexpr std::size_t kAlbumMost = 10;

// The byte offset after the first `n` characters of `s` (or its end).
std::size_t offset_after(std::string_view s, std::size_t n) {
  std::size_t at = 0;
  for (; n > 0 && at < s.size(); --n) at += unicode::decode(s.substr(at)).length;
  return at;
}

// A line in pieces of at most kChunk characters.
void cut_line(std::string_view line, std::vector<std::string_view>& out) {
  for (;;) {
    std::size_t end = offset_after(line, kChunk);
    if (end == line.size()) break;
    std::size_t window = offset_after(line, kChunk - kCutWindow);
    std::size_t space = line.substr(0, end).rfind(' ');
    if (space != std::string_view::npos && space >= window) {
      out.push_back(line.substr(0, space));
      line.remove_prefix(space + 1);
    } else {
      out.push_back(line.substr(0, end));
      line.remove_prefix(end);
    }
  }
  out.push_back(line);
}

// The lines of a text: split at "\n", a "\r" before it dropped with it; a
// last line without a terminator counts, an empty rest after the last "\n"
// does not.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    cut_line(line, lines);
  }
  return lines;
}

// The album sizes for `n` pictures (n >= 2): tens, and the rest, which never
// stays alone.
std::vector<std::size_t> album_sizes(std::size_t n) {
  std::vector<std::size_t> sizes(n / kAlbumMost, kAlbumMost);
  if (n % kAlbumMost != 0) sizes.push_back(n % kAlbumMost);
  if (sizes.size() >= 2 && sizes.back() == 1) {
    --sizes[sizes.size() - 2];
    ++sizes.back();
  }
  return sizes;
}

// Makes one request until Telegram accepts it. Only a throttled request
// (429 with "retry_after") is made again, after the pause Telegram asked for:
// Telegram did not take it, so it cannot reach the chat twice. A transport
// failure throws from `request` as it is.
void deliver(const Api& api, const Connection& c, const std::function<net::Response()>& request) {
  for (int tries = 1;; ++tries) {
    net::Response reply = request();
    if (!send_refusal(reply.status, reply.body)) return;
    std::optional<std::chrono::seconds> pause = retry_after(reply);
    if (!pause || tries == kThrottledTries) throw Error(c.scrub(отказ(reply)));
    api.clock->sleep_for(*pause);
  }
}

net::FormPart field(std::string name, std::string_view value) { return {std::move(name), value, {}, {}}; }

}  // namespace

std::vector<std::string> chunks(std::string_view text) {
  std::vector<std::string> out;
  std::string chunk;
  std::size_t count = 0;
  for (std::string_view line : lines_of(text)) {
    std::size_t n = unicode::length(line);
    if (!chunk.empty() && count + n > kChunk) {
      out.push_back(std::move(chunk));
      chunk.clear();
      count = 0;
    }
    chunk.append(line);
    chunk += '\n';
    count += n + 1;
  }
  if (!unicode::trim(chunk).empty()) out.push_back(std::move(chunk));
  return out;
}

std::vector<std::string> as_written(std::string_view text) {
  if (unicode::trim(text).empty()) return {};
  if (unicode::length(text) <= kChunk) return {std::string(text)};
  std::vector<std::string> out;
  std::string message;
  std::size_t count = 0;
  // A message closes before the piece that would take it past kChunk; the
  // line break it ends with is where the next message begins.
  auto close = [&] {
    std::string_view kept = message;
    if (kept.ends_with('\n')) kept.remove_suffix(1);
    if (kept.ends_with('\r')) kept.remove_suffix(1);
    if (!unicode::trim(kept).empty()) out.emplace_back(kept);
    message.clear();
    count = 0;
  };
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end);
    std::string_view ending;
    if (line.ends_with('\n')) ending = line.substr(line.size() - (line.ends_with("\r\n") ? 2 : 1));
    std::vector<std::string_view> pieces;
    cut_line(line.substr(0, line.size() - ending.size()), pieces);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      // Only the last piece of a line carries its break.
      std::string_view piece = pieces[i];
      std::size_t n = unicode::length(piece) + (i + 1 == pieces.size() ? ending.size() : 0);
      if (!message.empty() && count + n > kChunk) close();
      message.append(piece);
      if (i + 1 == pieces.size()) message.append(ending);
      count += n;
    }
  }
  // The last message keeps the text's own end.
  if (!unicode::trim(message).empty()) out.push_back(std::move(message));
  return out;
}

void tell(const Api& api, std::string_view token, std::string_view chat, std::string_view text) {
  std::vector<std::string> pieces = chunks(text);
  if (pieces.empty()) return;
  Connection c(api, token, kTextTimeout);
  for (const auto& chunk : pieces)
    deliver(api, c, [&] { return c.post_json("sendMessage", {{"chat_id", chat}, {"text", chunk}}); });
}

void ask(const Api& api, std::string_view token, std::string_view chat, std::string_view text, const Rows& rows) {
  Connection c(api, token, kTextTimeout);
  const OrderedJson body{{"chat_id", chat}, {"text", text}, {"reply_markup", клавиатура(rows)}};
  deliver(api, c, [&] { return c.post_json("sendMessage", body); });
}

void send_photo(const Api& api, std::string_view token, std::string_view chat, std::string_view caption,
                std::string jpeg) {
  Connection c(api, token, kPhotoTimeout);
  deliver(api, c, [&] {
    return c.post_form(
        "sendPhoto",
        {field("chat_id", chat), field("caption", caption), {"photo", jpeg, "portrait.jpg", "image/jpeg"}});
  });
}

void send_album(const Api& api, std::string_view token, std::string_view chat, std::string_view caption,
                std::vector<std::string> jpegs) {
  if (jpegs.empty()) return;
  if (jpegs.size() == 1) return send_photo(api, token, chat, caption, std::move(jpegs.front()));
  Connection c(api, token, kAlbumTimeout);
  std::size_t next = 0;
  for (std::size_t size : album_sizes(jpegs.size())) {
    std::vector<net::FormPart> form{field("chat_id", chat)};
    OrderedJson media = OrderedJson::array();
    for (std::size_t i = 0; i < size; ++i) {
      std::string part = fmt::format("p{}", i);
      OrderedJson entry{{"type", "photo"}, {"media", "attach://" + part}};
      if (next == 0) entry["caption"] = caption;
      media.push_back(std::move(entry));
      form.push_back({part, jpegs[next++], part + ".jpg", "image/jpeg"});
    }
    std::string entries = compact(media);
    form.push_back(field("media", entries));
    deliver(api, c, [&] { return c.post_form("sendMediaGroup", form); });
  }
}

void send_video_asking(const Api& api, std::string_view token, std::string_view chat, std::string_view caption,
                       std::string mp4, const Rows& rows) {
  if (mp4.size() > kVideoLimit)
    throw Error(fmt::format("ролик {} МБ — телеграм берёт до 50", mp4.size() / (1024 * 1024)));
  Connection c(api, token, kVideoTimeout);
  std::string markup = rows.empty() ? std::string() : compact(клавиатура(rows));
  // The error text of one try, or nothing when Telegram took it.
  auto attempt = [&](std::string_view method, std::string file_field) -> std::optional<std::string> {
    std::vector<net::FormPart> form{
        field("chat_id", chat), field("caption", caption), {std::move(file_field), mp4, "reel.mp4", "video/mp4"}};
    if (!rows.empty()) form.push_back(field("reply_markup", markup));
    try {
      deliver(api, c, [&] { return c.post_form(method, form); });
      return std::nullopt;
    } catch (const Error& e) {
      return e.what();
    }
  };
  auto as_video = attempt("sendVideo", "video");
  if (!as_video) return;
  auto as_document = attempt("sendDocument", "document");
  if (!as_document) return;
  throw Error(fmt::format("{}; файлом тоже не ушёл: {}", *as_video, *as_document));
}

void send_video(const Api& api, std::string_view token, std::string_view chat, std::string_view caption,
                std::string mp4) {
  send_video_asking(api, token, chat, caption, std::move(mp4), {});
}

}  // namespace dedivu_duze::telegram

// Sending to one Telegram chat: texts, texts with buttons, a photo, an album
// and a video. Every call gets the bot token and the chat id (decimal text,
// sent as text, never as a number) from its caller, builds its own client with
// the call's time-out, blocks until Telegram accepted every request it made or
// the first one failed, and keeps nothing between calls; calls may run on any
// thread at once. A request counts as accepted only when its reply is a JSON
// object whose "ok" is true (`send_refusal`): a 2xx page of a gateway in
// front of the Bot API is a refusal. Failures throw `telegram::Error` with
// the text of `отказ`, which never holds the token. A request Telegram
// throttles (429 with "retry_after") is made again once the pause it asks for
// is over, waited on the Api's clock; nothing else is made again but a
// video's second try as a document, since a request that failed in transport
// or with a 5xx may have reached the chat. What went out before a failure
// stays in the chat.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "dedivu_duze/telegram/bot_api.hpp"

namespace dedivu_duze::telegram {

// Whole-request time-outs of the calls.
inline constexpr std::chrono::seconds kTextTimeout{30};    // tell, ask
inline constexpr std::chrono::seconds kPhotoTimeout{60};   // send_photo
inline constexpr std::chrono::seconds kAlbumTimeout{120};  // send_album, for all its groups
inline constexpr std::chrono::seconds kVideoTimeout{300};  // send_video(_asking), for both tries

// How many times one request is made while Telegram throttles it; each pause
// is the one asked for, at most `kRetryAfterMost`.
inline constexpr int kThrottledTries = 4;

// The largest video Telegram takes from a bot: 50 MiB.
inline constexpr std::size_t kVideoLimit = 52'428'800;

// A text of any length as the messages that carry it, in order: a message
// gets whole lines while it stays within 3,500 characters (each line counted
// with its "\n"), so it holds at most 3,501; a line longer than 3,500
// characters is first cut into pieces of at most 3,500 (at the last space of a
// piece's final 500 characters when there is one, the space giving way to the
// line break). "\r\n" becomes "\n". An empty or white-space text gives none.
std::vector<std::string> chunks(std::string_view text);

// A text of any length as the messages that carry it, with nothing added:
// the whole text, exactly as given, when it has at most 3,500 characters;
// else whole lines (each with its own line break, "\r\n" or "\n") gathered
// into messages of at most 3,500 characters, the line break at each cut
// left out, a line longer than that cut as `chunks` cuts it. An empty or
// white-space text, and a white-space message, give none.
std::vector<std::string> as_written(std::string_view text);

// Sends the `chunks` of a text, one sendMessage each, in order.
void tell(const Api& api, std::string_view token, std::string_view chat, std::string_view text);

// One message, sent whole, with an inline keyboard.
void ask(const Api& api, std::string_view token, std::string_view chat, std::string_view text, const Rows& rows);

// One picture ("portrait.jpg", image/jpeg) with a caption, also an empty one.
void send_photo(const Api& api, std::string_view token, std::string_view chat, std::string_view caption,
                std::string jpeg);

// Pictures as albums in their order, the caption on the first picture only.
// One picture goes as `send_photo`; none sends nothing. Albums hold 2 to 10
// pictures: when the last would hold one, the album before it gives up its
// last picture (11 as 9 + 2, 21 as 10 + 9 + 2).
void send_album(const Api& api, std::string_view token, std::string_view chat, std::string_view caption,
                std::vector<std::string> jpegs);

// A video ("reel.mp4", video/mp4) with a caption and, when there are rows,
// buttons. Over `kVideoLimit` it is refused with "ролик {MiB} МБ — телеграм
// берёт до 50" and nothing is sent. When sendVideo fails for any reason the
// same form goes to sendDocument; both failing gives "{first}; файлом тоже не
// ушёл: {second}".
void send_video_asking(const Api& api, std::string_view token, std::string_view chat, std::string_view caption,
                       std::string mp4, const Rows& rows);
void send_video(const Api& api, std::string_view token, std::string_view chat, std::string_view caption,
                std::string mp4);

}  // namespace dedivu_duze::telegram

// The guest bot's service: the supervisor that waits for the bot token and
// builds a new bot when it changes, the long poll, one ordered lane per guest,
// the token scrubber, and the bot's traffic besides the poll (texts with
// keyboards, downloads, uploads with retries, resending a stored result).
//
// Threads: `serve` runs on the caller's thread (the daemon's "гостевой-бот")
// and polls there; every guest who writes gets a lane thread of his own that
// hands his updates, one at a time in arrival order, to the handler it was
// given; a lane's thread ends once its queue has stayed empty for a while
// and a new one starts with the guest's next update. The last lane to end
// closes the connections kept for the next calls and gives the memory freed
// back to the system. The poll waits while the
// lanes hold many updates (Telegram keeps the others until the offset moves)
// and goes on when they have drained. The bot is shared by reference counting
// between the poll and its lanes; its methods may be called from any of them
// at once. Senders are
// checked against the people list before anything is done for them: a
// stranger's update opens no lane, and the only request made for it is the
// answer that stops his button's spinner.
//
// A throttled bot (429 with "retry_after") waits as long as Telegram asks, at
// most a minute, before its next poll or its next try of a send.
//
// No text this module prints, returns or sends holds the bot token.
//
// Implemented in guestbot.cpp and handle.cpp (one update: `Bot::handle`, the
// jobs and their records).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/error_text.hpp"
#include "common/json.hpp"
#include "common/memory.hpp"
#include "dedivu_duze/settings/people.hpp"
#include "dedivu_duze/telegram/bot_api.hpp"
#include "dedivu_duze/telegram/steps.hpp"

namespace dedivu_duze::guestprompt {
struct Мастерская;
class Исходник;
}  // namespace dedivu_duze::guestprompt

namespace dedivu_duze::guestbot {

namespace fs = std::filesystem;
using common::json::Json;
using common::json::OrderedJson;

// Whole-request time-outs: the bot's own calls (longer than the 50 s poll), uploads.
inline constexpr std::chrono::seconds kBotTimeout{90};
inline constexpr std::chrono::seconds kUploadTimeout{300};
// Pauses: looking again for a missing token; after a failed or refused poll.
inline constexpr std::chrono::seconds kTokenWait{30};
inline constexpr std::chrono::seconds kPollPause{5};
// The poll stops while the lanes hold more updates than this...
inline constexpr std::size_t kBacklogHigh = 300;
// ...and goes on once they hold no more than this.
inline constexpr std::size_t kBacklogLow = 100;
// A lane's thread ends after its queue has been empty this long.
inline constexpr std::chrono::seconds kLaneIdle{60};
// Connections of the bot kept open for its next calls; those that many lanes
// at once needed beyond these are closed when their call is done.
inline constexpr std::size_t kKeptConnections = 4;

// A call that failed; the text holds no token.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every "bot" followed by at least 5 digits, ":" and at least 20 characters of
// [0-9A-Za-z_-] keeps its "bot" and has the rest replaced by "<ключ скрыт>".
std::string без_токена(std::string_view text);
// The same, and every occurrence of `token` itself also replaced.
std::string без_токена(std::string_view text, std::string_view token);

// Reading what Telegram sends. A getUpdates reply: its "result" array, or
// std::nullopt when there is none (a refusal); throws Error when the body is
// not JSON. An integer in the range of int64 (a float or a larger number is none).
std::optional<std::vector<Json>> read_updates(std::string_view body);
std::optional<std::int64_t> integer(const Json& v);
// The update's "update_id".
std::optional<std::int64_t> update_id(const Json& update);
// Who sent it: callback_query.from.id, else message.from.id, as decimal text.
std::optional<std::string> sender(const Json& update);

class Bot;
// Handles one update of a guest on his lane, with the people list loaded for it.
using Handler = std::function<void(const std::shared_ptr<Bot>&, const people::People&, const Json& update)>;

// What the service needs from its caller.
struct Setup {
  telegram::Api api;
  common::Clock* clock = &common::Clock::system();
  // The folder of the guests' stored results ("последняя-правка" in the state folder).
  fs::path last_dir;
  // GUEST_BOT_TOKEN as the secret store holds it; std::nullopt when it is
  // absent or cannot be read.
  std::function<std::optional<std::string>()> token;
  // The people list as the settings say now (empty when they cannot be read),
  // shared by every update it was read for.
  std::function<std::shared_ptr<const people::People>()> people;
  Handler handle;
  // Where the guest jobs are made (fal, language models, the runtime folder
  // with ffmpeg and whisper-cli); `Bot::handle` needs it.
  std::shared_ptr<const guestprompt::Мастерская> workshop;
  // Where lines go (standard output and standard error by default).
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  // The lanes' limits (the constants above; tests make them small).
  std::size_t backlog_high = kBacklogHigh;
  std::size_t backlog_low = kBacklogLow;
  std::chrono::milliseconds lane_idle = kLaneIdle;
  // Run on the lane's thread when the last lane has ended, once the kept
  // connections are closed: what the guests' updates, replies, jobs and
  // connections held goes back to the system, so that an idle bot stays as
  // small after a flood as before it (tests count the calls).
  std::function<void()> give_back = common::memory::give_back;
};

// Supervision: waits silently for a token that is not blank (a look every
// 30 s), runs a bot with it, and when the token changes or goes away prints
// the restart line and starts over. Returns only when `go_on` (asked before
// each look at the token) answers false; the daemon's never does.
void serve(
    const Setup& setup, const std::function<bool()>& go_on = [] { return true; });

// The job gate: at most so many jobs at once, the others waiting.
struct Очередь {
  int running = 0;
  int waiting = 0;
};
struct Пропуск {
  std::mutex m;
  Очередь queue;
  std::condition_variable cv;
};
// A slot taken at the gate; given back exactly once, when this goes.
class Место {
 public:
  explicit Место(Пропуск& gate) : gate_(&gate) {}
  Место(Место&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
  Место(const Место&) = delete;
  Место& operator=(const Место&) = delete;
  Место& operator=(Место&&) = delete;
  ~Место();

 private:
  Пропуск* gate_;
};

// The guests' result folders. Nothing is created by these two.
fs::path last_dir(const fs::path& state_dir);
// The first 64 characters of the id with every one that is not an ASCII
// letter or digit made "_"; "неизвестный" for an empty id.
fs::path last_dir_for(const fs::path& last_dir, std::string_view user);
// Stores "результат.{extension}" in the guest's folder; errors are dropped.
void keep_last_result(const fs::path& last_dir, std::string_view user, std::string_view bytes,
                      std::string_view extension);

// The inline keyboards: the job menu (one button per row), "resend", review.
OrderedJson keyboard_menu(const std::vector<guest::Button>& buttons);
OrderedJson keyboard_resend();
OrderedJson keyboard_review();

// "{unix seconds}-{n:03}": n counts the process's jobs from 0, modulo 1000.
std::string job_id(const common::Clock& clock);

class Bot : public std::enable_shared_from_this<Bot> {
 public:
  // One update of a listed guest, on his lane: a button press is answered at
  // once; a photo, a voice note (heard as text), a video or a text becomes
  // what the guest sent; resend requests send the stored result again;
  // anything else goes through the conversation, whose reaction is sent or
  // whose job is run. A job waits at the gate while two others are produced,
  // keeps its record in the guest folder, and is delivered with the review
  // question; when Telegram refuses the result, the delivery is recorded as
  // failed and the guest told so, with the resend button for a file. Every
  // outcome is a message to the guest or silence. The `Handler` of the daemon.
  static void handle(const std::shared_ptr<Bot>& bot, const people::People& people, const Json& update);

  static std::shared_ptr<Bot> make(std::string token, const Setup& setup);
  ~Bot();

  const std::string& token() const { return token_; }
  const Setup& setup() const { return setup_; }
  guest::Steps& steps() { return steps_; }
  Пропуск& gate() { return gate_; }

  // The poll loop: asks `stop` before each poll and returns when it says so.
  // While the lanes hold more than `backlog_high` updates it waits, asking
  // `stop` every `kPollPause`, until they hold at most `backlog_low`.
  void run(const std::function<bool()>& stop);

  // What one getUpdates gave: the batch, or std::nullopt for a reply whose
  // "result" is not an array, with the pause a throttled bot was asked for.
  struct Poll {
    std::optional<std::vector<Json>> batch;
    std::optional<std::chrono::seconds> retry_after;
  };
  // One getUpdates. Throws Error (a scrubbed text) when the call fails.
  Poll updates(std::int64_t offset);

  // Hands the update to its sender's lane, opening one when needed. An update
  // without a sender is dropped here, and so is one from someone not in
  // `people`, whose button press is only answered.
  void отправить_на_дорожку(std::shared_ptr<const people::People> people, Json update);
  void отправить_на_дорожку(people::People people, Json update);
  // Closes every lane: each ends once its queued updates are handled.
  void close_lanes();
  // How many lane threads were started, and how many run now (for tests of
  // who gets one and when it ends).
  std::size_t lanes_started() const;
  std::size_t lanes_running() const;
  // Whether the poll waits for the lanes to drain now.
  bool polling_paused() const;
  // How many connections are kept open for the next calls.
  std::size_t connections_kept() const;

  // Answers a button press (its spinner stops). Failures are dropped.
  void answer_callback(std::string_view callback_query_id);
  // A text (scrubbed), with an inline keyboard when given. Failures are dropped.
  void say(std::string_view chat, std::string_view text, const std::optional<OrderedJson>& keyboard = std::nullopt);
  // A text of any length (scrubbed) as it was written: one message when it
  // fits, else messages of whole lines, in order (`telegram::as_written`),
  // each tried as an upload is. std::nullopt when every
  // message went out, else the error text of the first that did not (those
  // before it stay sent).
  common::ErrorText send_text(std::string_view chat, std::string_view text);
  // The bytes of a file the guest sent. Throws Error.
  std::string download(std::string_view file_id);
  // Uploads as a form to `method`, three tries (2 s and 4 s apart) unless
  // Telegram refuses with a 4xx other than a 429 that says how long to wait.
  // std::nullopt on success, else the error text.
  common::ErrorText send_file(std::string_view method, std::string_view field, std::string_view filename,
                              std::string_view content_type, std::string_view chat, std::string_view bytes);
  // As a video, then as a document when that fails.
  common::ErrorText send_video(std::string_view chat, std::string_view bytes);
  // Sends the guest's newest stored result again, with the texts around it.
  void прислать_ещё_раз(std::string_view user, std::string_view chat);

 private:
  struct Lane;
  Bot(std::string token, const Setup& setup);
  // A connection of the bot's 90 s clients, taken for one call and given back.
  class Borrowed;
  Borrowed borrow();
  // Up to three tries of `post` until a reply is JSON with "ok"
  // true. A 429 with "retry_after" is tried again after that pause; with
  // `persist`, so is any failure but another 4xx, 2 s and then 4 s later.
  // std::nullopt on success, else the last error text, scrubbed.
  common::ErrorText attempts(const std::function<net::Response()>& post, bool persist);
  void run_job(const std::string& user, const std::string& chat, guest::JobKind kind,
               const std::shared_ptr<const guestprompt::Исходник>& source, const std::string& request);

  std::string token_;
  Setup setup_;
  guest::Steps steps_;
  Пропуск gate_;
  // Ends the lane's thread when its queue is still empty: true when the lane
  // left the map (the guest's next update opens a new one).
  bool retire(const std::string& who, const std::shared_ptr<Lane>& lane);
  // One queued update fewer; wakes the poll when the lanes have drained.
  void taken();

  mutable std::mutex lanes_m_;
  std::map<std::string, std::shared_ptr<Lane>> lanes_;
  std::size_t started_ = 0;
  std::size_t running_ = 0;
  // Updates queued on every lane, and the poll's wait for them to drain.
  mutable std::mutex backlog_m_;
  std::condition_variable drained_;
  std::size_t backlog_ = 0;
  bool paused_ = false;
  mutable std::mutex pool_m_;
  std::vector<std::unique_ptr<telegram::Connection>> pool_;  // at most kKeptConnections
};

}  // namespace dedivu_duze::guestbot

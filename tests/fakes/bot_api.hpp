// The Telegram Bot API, faked: an HTTP server on 127.0.0.1 (a port the system
// picks) for every bot at once, told apart by the token in the path
// "/bot{token}/{method}". Point clients at `endpoint()`.
//
// Every request is recorded in order: the token, the method, and the body as
// JSON or as multipart parts (name, file name, content type, size, and the
// bytes of parts up to 1 MiB; larger parts are only counted, so a 50 MiB video
// is never held). Replies are scripted per method (optionally per token): one
// queued answer per request, then the method's standing answer, else 200 with
// {"ok":true,"result":true}. Files put with `file` are served: getFile answers
// their path, and "/file/bot{token}/{path}" their bytes (recorded as the
// method "file" with the path in `path`). A method can be held: its requests wait, unanswered,
// until `release` (for clients' time-outs). With `long_poll`, a getUpdates
// that finds no answer queued for it waits for one, as Telegram's own long
// poll does, and then answers an empty batch.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace fakes {

class BotApi {
 public:
  struct Part {
    std::string name;
    std::string filename;      // empty for a text field
    std::string content_type;  // empty when the part named none
    std::size_t size = 0;
    std::string bytes;  // the whole part when it is at most 1 MiB, else empty
  };

  struct Call {
    std::string token;
    std::string method;       // the Bot API method ("sendMessage"), "file" for a download
    std::string path;         // the file path of a download
    std::string http_method;  // "POST", "GET"
    std::string content_type;
    std::map<std::string, std::string> query;
    nlohmann::json json;      // a JSON body; null otherwise
    std::vector<Part> parts;  // a multipart body, in order

    // The first part of that name; fails the test when there is none.
    const Part& part(std::string_view name) const;
    bool has_part(std::string_view name) const;
    std::vector<std::string> part_names() const;
  };

  struct Answer {
    int status = 200;
    std::string body = R"({"ok":true,"result":true})";
    std::string content_type = "application/json";
  };

  BotApi();
  ~BotApi();
  BotApi(const BotApi&) = delete;
  BotApi& operator=(const BotApi&) = delete;

  // "http://127.0.0.1:{port}".
  std::string endpoint() const;

  // Queues one answer for the next request of `method` (of that token only,
  // when one is given); queued answers go first, in order.
  void answer(const std::string& method, Answer a, std::optional<std::string> token = std::nullopt);
  // The answer of every request of `method` that has no queued one.
  void always(const std::string& method, Answer a, std::optional<std::string> token = std::nullopt);
  // A refusal as Telegram words it: {"ok":false,"error_code":status,"description":...}.
  static Answer refusal(int status, std::string_view description);
  // A 429 as Telegram words it when it throttles a bot: the refusal with
  // "parameters": {"retry_after": seconds}.
  static Answer throttled(int seconds);

  // Queues one getUpdates reply {"ok":true,"result":updates}.
  void updates(const nlohmann::json& updates, std::optional<std::string> token = std::nullopt);
  // A file the bot can fetch: getFile of `file_id` gives its path, and the
  // download answers `bytes` with `status`.
  void file(const std::string& file_id, std::string bytes, int status = 200);

  // Waits up to `limit` until `count` requests of `method` came; false when not.
  bool wait_for(std::string_view method, std::size_t count,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // From now on a getUpdates with no queued answer waits up to `limit` for
  // one (`updates`, `answer`) before it answers {"ok":true,"result":[]}; a
  // poller then neither spins nor waits out its pause between polls.
  void long_poll(std::chrono::milliseconds limit);

  // Requests of `method` wait without an answer until `release` (or the end);
  // the first `after` of them from now are answered as usual.
  void hold(const std::string& method, std::size_t after = 0);
  void release();

  std::vector<Call> calls() const;
  std::vector<Call> calls(std::string_view method) const;
  void clear();

 private:
  void record_and_answer(Call call, int& status, std::string& body, std::string& content_type);

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex m_;
  std::condition_variable released_cv_;
  bool releasing_ = false;
  std::optional<std::chrono::milliseconds> long_poll_;
  std::condition_variable queued_cv_;
  bool ending_ = false;
  std::map<std::string, std::size_t> held_;           // by method: requests still let through
  std::map<std::string, std::deque<Answer>> queued_;  // by "{token}/{method}" or "/{method}"
  std::map<std::string, Answer> standing_;
  std::vector<Call> calls_;
  mutable std::condition_variable called_cv_;
  std::map<std::string, std::pair<std::string, int>> files_;  // by file id: bytes, status
};

}  // namespace fakes

// The fal queue and ElevenLabs text-to-speech, faked on 127.0.0.1 (a port the
// system picks). Point clients at `endpoint()`.
//
// FalQueue: a POST to "/{model}" submits request "req-{n}" (n from 1) and
// answers {"request_id", "status_url": "{endpoint}/requests/{id}/status",
// "response_url": "{endpoint}/requests/{id}"}, unless an answer is queued for
// submissions. Status and result replies are scripted per request id: queued
// answers in order, the last one standing; unscripted, a request is COMPLETED
// with an image at "{endpoint}/files/{id}.png". Files are served from `file`.
// Counts: submissions, every request, and the Authorization headers seen.
// A slow queue for tests of what happens while a submission is out: with the
// gate shut, each POST runs the `on_submission` hook as it arrives and then
// waits unanswered until `pass` lets it on (the oldest first) or `open`.
//
// Media: with `media` on, an unscripted result is a small JPEG at
// "{endpoint}/files/{id}.jpg", or for a model whose name holds "video" a
// small MP4 at "{endpoint}/files/{id}.mp4" ({"video": {"url"}}), both made
// by Debian's ffmpeg once per run (`jpeg`, `mp4`) and served as those files.
// `ready_after` keeps every request IN_PROGRESS until that long after its
// submission; `stream` serves a file of any size made as it is sent (never
// held whole); `throttle` sends every file at most that fast; `redirect`
// sends a file's request elsewhere.
//
// ElevenLabs: records each request (its path as sent, before percent-decoding,
// the headers and the body) and gives the queued answer, else the standing
// one, else 200 with "ID3" and a few bytes. The `on_request` hook runs as a
// request arrives, before it is answered (a test looks at what the client
// left on disk while its request is out, or holds the answer back).
//
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/listen.hpp"

namespace httplib {
struct Response;
}  // namespace httplib

namespace fakes {

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class FalQueue {
 public:
  struct Call {
    std::string method;
    std::string path;
    std::string authorization;  // empty when none was sent
    std::string body;
  };

  FalQueue();
  ~FalQueue();
  FalQueue(const FalQueue&) = delete;
  FalQueue& operator=(const FalQueue&) = delete;

  std::string endpoint() const;

  void submission(Reply r);  // the next submission's answer
  void status(const std::string& id, std::vector<Reply> replies);
  void result(const std::string& id, std::vector<Reply> replies);
  void file(const std::string& name, std::string bytes);
  // A file of `size` bytes of a repeating pattern, made as it is sent.
  void stream(const std::string& name, std::uint64_t size);
  // A GET of the file `name` answers 302 with `location`.
  void redirect(const std::string& name, std::string location);
  void throttle(std::uint64_t bytes_per_second);
  void ready_after(std::chrono::milliseconds delay);
  void media(bool on);
  static const std::string& jpeg();
  static const std::string& mp4();
  // Whether a request for `path` has come within `limit` of real time.
  bool requested(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  std::vector<Call> calls() const;
  std::size_t posts() const;
  std::size_t authorizations() const;

  void shut();
  void pass();
  void open();
  // Submissions that reached the gate so far, and whether `n` have within
  // `limit` of real time.
  std::uint64_t arrivals() const;
  bool arrived(std::uint64_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  void on_submission(std::function<void()> hook);

 private:
  Reply answer(const Call& call);
  bool send_file(const Call& call, httplib::Response& res);
  void gate();

  std::unique_ptr<httplib::Server> server_;
  // Written once the server runs and read by its handler, which builds the
  // answers' URLs from it: atomic, since only the socket orders the two.
  std::atomic<int> port_ = 0;
  std::thread thread_;
  mutable std::mutex m_;
  int next_ = 1;
  std::deque<Reply> submissions_;
  std::map<std::string, std::deque<Reply>> status_, result_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::uint64_t> streams_;
  std::map<std::string, std::string> redirects_;
  std::uint64_t throttle_ = 0;  // bytes per second; 0: as fast as it goes
  std::chrono::milliseconds delay_{0};
  bool media_ = false;
  std::map<std::string, std::pair<std::string, std::chrono::steady_clock::time_point>> submitted_;  // model, when
  std::vector<Call> calls_;
  mutable std::condition_variable moved_;
  bool shut_ = false;
  std::uint64_t arrived_ = 0, passed_ = 0;  // submissions at the gate so far, and let on
  std::function<void()> hook_;
};

class ElevenLabs {
 public:
  ElevenLabs();
  ~ElevenLabs();
  ElevenLabs(const ElevenLabs&) = delete;
  ElevenLabs& operator=(const ElevenLabs&) = delete;

  std::string endpoint() const;
  void answer(Reply r);
  // The answer once the queued ones are used up (instead of the "ID3" stub).
  void standing(Reply r);
  void on_request(std::function<void()> hook);
  std::vector<Call> calls() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex m_;
  std::deque<Reply> answers_;
  std::optional<Reply> standing_;
  std::vector<Call> calls_;
  std::function<void()> hook_;
};

}  // namespace fakes

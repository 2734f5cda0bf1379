/*
 * Serves the fake fal queue and the fake ElevenLabs endpoint over loopback HTTP, each through one
 * handler on its server thread that records requests under the shared mutex and answers from
 * scripted state. A FalQueue POST first passes gate(), which counts it and may hold it. File GETs
 * then go to send_file, which redirects or streams; everything else goes to answer(), which
 * invents request ids, statuses and results. The condition variable moved_ is notified at each
 * arrival and each recorded call, and arrived() and requested() wait on it. Every setter only
 * changes state under the lock, so tests may script while requests run.
 */
#include "fakes/fal_queue.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <httplib.h>

#include "common/child.hpp"
#include "common/files.hpp"
#include "fakes/listen.hpp"

namespace fakes {

namespace {
// Gives the front reply but pops it only when another follows, so the last reply stands: a script
// of [IN_PROGRESS, COMPLETED] answers IN_PROGRESS once, then COMPLETED for every later poll. The
// caller must make sure the deque is not empty.
Reply take(std::deque<Reply>& q) {
  Reply r = q.front();
  if (q.size() > 1) q.pop_front();
  return r;
}
}  // namespace

FalQueue::FalQueue() : server_(std::make_unique<httplib::Server>()) {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    Call call{req.method, req.path, req.get_header_value("Authorization"), req.body};
    // Only submissions meet the gate, and before they are recorded, so a held POST shows in
    // arrivals() but not yet in calls() or posts().
    if (req.method == "POST") gate();
    // Redirected, streamed and throttled files are answered here; any other request, a whole
    // unthrottled file included, falls through to answer().
    if (send_file(call, res)) return;
    Reply r = answer(call);
    res.status = r.status;
    res.set_content(r.body, r.content_type);
  };
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  port_ = listen_on_loopback(*server_, thread_, "fake fal queue");
}

FalQueue::~FalQueue() {
  // Opens the gate first so POSTs still waiting in gate() are let through rather than left waiting
  // when the server stops and the thread is joined.
  open();
  server_->stop();
  thread_.join();
}

std::string FalQueue::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Files made as they are sent, or sent at the throttled pace: the content
// goes out in pieces. Every other file and answer goes whole.
bool FalQueue::send_file(const Call& call, httplib::Response& res) {
  // The 7 skipped characters are "/files/", so "/files/req-1.png" names the file "req-1.png".
  if (call.method != "GET" || !call.path.starts_with("/files/")) return false;
  const std::string name = call.path.substr(7);
  std::shared_ptr<const std::string> whole;
  std::uint64_t size = 0, pace = 0;
  {
    std::lock_guard g(m_);
    pace = throttle_;
    // A redirect outranks a stream or file of the same name, and it is recorded here because
    // answer() never sees it.
    if (auto to = redirects_.find(name); to != redirects_.end()) {
      calls_.push_back(call);
      moved_.notify_all();
      res.status = 302;
      res.set_header("Location", to->second);
      return true;
    }
    if (auto it = streams_.find(name); it != streams_.end()) {
      size = it->second;
    } else if (auto f = files_.find(name); f != files_.end() && pace) {
      // Copied into a shared string because the content provider runs after the lock is released,
      // so a later file() call cannot change bytes already being sent.
      whole = std::make_shared<const std::string>(f->second);
      size = whole->size();
    } else {
      return false;
    }
    calls_.push_back(call);
    moved_.notify_all();
  }
  // Pieces are at most 64 KiB. At a pace of 1000000 bytes per second, the first piece (offset 0, n
  // 65536) goes no earlier than 65536 µs after start, and the next no earlier than 131072 µs.
  static constexpr std::size_t kPiece = 64 << 10;
  const auto start = std::chrono::steady_clock::now();
  res.status = 200;
  res.set_content_provider(
      size, "application/octet-stream",
      [whole, pace, start](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        const std::size_t n = std::min(length, kPiece);
        std::string piece;
        if (whole) {
          piece = whole->substr(offset, n);
        } else {
          piece.resize(n);
          // Streamed content depends on the offset alone, with byte i being 'a' + i % 26 (offset
          // 27 gives 'b'), so any range can be produced without holding the file.
          for (std::size_t i = 0; i < n; ++i) piece[i] = static_cast<char>('a' + (offset + i) % 26);
        }
        if (pace) {
          // Sent no faster than `pace`: each piece waits for its turn.
          std::this_thread::sleep_until(start + std::chrono::microseconds((offset + n) * 1000000 / pace));
        }
        return sink.write(piece.data(), piece.size());
      });
  return true;
}

Reply FalQueue::answer(const Call& call) {
  std::lock_guard g(m_);
  calls_.push_back(call);
  moved_.notify_all();
  const std::string& p = call.path;
  if (call.method == "POST") {
    // A queued submission reply is used instead of issuing an id, so no request enters submitted_
    // and next_ does not advance.
    if (!submissions_.empty()) {
      Reply r = submissions_.front();
      submissions_.pop_front();
      return r;
    }
    // Ids count from 1, and the stored model is the path without its leading slash, so the first
    // POST to "/a/video-b" becomes req-1 with model "a/video-b".
    std::string id = "req-" + std::to_string(next_++);
    submitted_[id] = {p.substr(1), std::chrono::steady_clock::now()};
    std::string base = endpoint() + "/requests/" + id;
    return {200,
            R"({"request_id":")" + id + R"(","status_url":")" + base + R"(/status","response_url":")" + base + R"("})"};
  }
  // Stored files win over generated media; with media off, only names given to file() are found.
  if (p.starts_with("/files/")) {
    const std::string name = p.substr(7);
    auto it = files_.find(name);
    if (it != files_.end()) return {200, it->second, "application/octet-stream"};
    if (media_ && name.ends_with(".jpg")) return {200, jpeg(), "image/jpeg"};
    if (media_ && name.ends_with(".mp4")) return {200, mp4(), "video/mp4"};
    return {404, "нет такого файла", "text/plain"};
  }
  if (p.starts_with("/requests/")) {
    // After the 10 characters of "/requests/", "req-1/status" gives id "req-1" and a status poll,
    // while "req-1" alone is a result fetch.
    std::string rest = p.substr(10);
    bool is_status = rest.ends_with("/status");
    std::string id = is_status ? rest.substr(0, rest.size() - 7) : rest;
    auto& table = is_status ? status_ : result_;
    // An id scripted with an empty vector counts as unscripted and falls through to the defaults
    // below.
    if (auto it = table.find(id); it != table.end() && !it->second.empty()) return take(it->second);
    auto sub = submitted_.find(id);
    if (is_status) {
      // Unscripted status is IN_PROGRESS only for a known id still within ready_after's delay of
      // its submission; unknown ids, and the zero default delay, give COMPLETED at once.
      if (sub != submitted_.end() && std::chrono::steady_clock::now() < sub->second.second + delay_)
        return {200, R"({"status":"IN_PROGRESS"})"};
      return {200, R"({"status":"COMPLETED"})"};
    }
    // The kind of result follows the model recorded at submission; ids never submitted get the
    // image answer.
    if (media_ && sub != submitted_.end() && sub->second.first.find("video") != std::string::npos)
      return {200, R"({"video":{"url":")" + endpoint() + "/files/" + id + R"(.mp4"}})"};
    if (media_) return {200, R"({"images":[{"url":")" + endpoint() + "/files/" + id + R"(.jpg"}]})"};
    return {200, R"({"images":[{"url":")" + endpoint() + "/files/" + id + R"(.png"}]})"};
  }
  return {404, R"({"detail":"not found"})"};
}

void FalQueue::gate() {
  // The hook is copied under the lock and run outside it, so it may call back into this object,
  // whose methods take the same non-recursive mutex.
  std::function<void()> hook;
  {
    std::lock_guard g(m_);
    hook = hook_;
  }
  if (hook) hook();
  std::unique_lock g(m_);
  // Arrivals are numbered from 0. Arrival mine passes once the gate is open or passed_ exceeds it,
  // so pass() frees waiting POSTs oldest first.
  const std::uint64_t mine = arrived_++;
  moved_.notify_all();
  moved_.wait(g, [&] { return !shut_ || mine < passed_; });
}

void FalQueue::shut() {
  std::lock_guard g(m_);
  shut_ = true;
  // Everything already arrived stays let through: with 2 arrivals, passed_ becomes 2, and the
  // third POST (mine 2) waits for one pass().
  passed_ = arrived_;
}
void FalQueue::pass() {
  std::lock_guard g(m_);
  // A pass() given before a POST arrives is kept as credit for the next arrival.
  ++passed_;
  moved_.notify_all();
}
void FalQueue::open() {
  std::lock_guard g(m_);
  shut_ = false;
  // Clearing shut_ lets every waiter through but leaves passed_ as it was; a later shut() resets
  // it to the arrival count.
  moved_.notify_all();
}
std::uint64_t FalQueue::arrivals() const {
  std::lock_guard g(m_);
  return arrived_;
}
bool FalQueue::arrived(std::uint64_t n, std::chrono::milliseconds limit) const {
  std::unique_lock g(m_);
  return moved_.wait_for(g, limit, [&] { return arrived_ >= n; });
}
void FalQueue::on_submission(std::function<void()> hook) {
  std::lock_guard g(m_);
  hook_ = std::move(hook);
}

void FalQueue::submission(Reply r) {
  std::lock_guard g(m_);
  submissions_.push_back(std::move(r));
}
void FalQueue::status(const std::string& id, std::vector<Reply> replies) {
  std::lock_guard g(m_);
  // Replaces the whole script for that id; replies left from an earlier script are dropped.
  status_[id] = {replies.begin(), replies.end()};
}
void FalQueue::result(const std::string& id, std::vector<Reply> replies) {
  std::lock_guard g(m_);
  result_[id] = {replies.begin(), replies.end()};
}
void FalQueue::file(const std::string& name, std::string bytes) {
  std::lock_guard g(m_);
  files_[name] = std::move(bytes);
}
void FalQueue::stream(const std::string& name, std::uint64_t size) {
  std::lock_guard g(m_);
  streams_[name] = size;
}
void FalQueue::redirect(const std::string& name, std::string location) {
  std::lock_guard g(m_);
  redirects_[name] = std::move(location);
}
void FalQueue::throttle(std::uint64_t bytes_per_second) {
  std::lock_guard g(m_);
  throttle_ = bytes_per_second;
}
void FalQueue::ready_after(std::chrono::milliseconds delay) {
  std::lock_guard g(m_);
  delay_ = delay;
}
void FalQueue::media(bool on) {
  std::lock_guard g(m_);
  media_ = on;
}
bool FalQueue::requested(const std::string& path, std::chrono::milliseconds limit) const {
  std::unique_lock g(m_);
  return moved_.wait_for(g, limit, [&] {
    // moved_ is notified each time a call is recorded, so the whole list is checked again after
    // every new request.
    return std::any_of(calls_.begin(), calls_.end(), [&](const Call& c) { return c.path == path; });
  });
}

namespace {
// Made once per run by Debian's ffmpeg in a scratch folder of the run's own.
struct Made {
  std::string jpeg, mp4;
  Made() {
    common::files::WorkDir dir(std::filesystem::temp_directory_path(), "fal-media");
    auto make = [&](std::vector<std::string> args, const char* name) {
      common::child::Command cmd{"ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i"}};
      cmd.args.insert(cmd.args.end(), args.begin(), args.end());
      cmd.args.push_back((dir / name).string());
      cmd.err = common::child::Stdio::Pipe;
      auto r = common::child::run(cmd, {std::chrono::seconds(60), {}});
      // ffmpeg's standard error is piped so that a failure throws with its message; a throw leaves
      // the static in made() unbuilt, so the next call tries again.
      if (!r.exit.success()) throw std::runtime_error(std::string("ffmpeg made no ") + name + ": " + r.err);
      return common::files::read(dir / name);
    };
    // The lavfi input comes before the output path: a single 64x64 gray frame for the JPEG, and
    // one second of a 30 fps 108x192 test pattern in yuv420p for the MP4.
    jpeg = make({"color=c=gray:s=64x64", "-frames:v", "1"}, "still.jpg");
    mp4 = make({"testsrc=size=108x192:rate=30:duration=1", "-pix_fmt", "yuv420p"}, "clip.mp4");
  }
};
const Made& made() {
  // The function-local static is built once, on the first jpeg() or mp4() call, even when server
  // threads ask at the same time, so ffmpeg runs only when media is used.
  static const Made m;
  return m;
}
}  // namespace

const std::string& FalQueue::jpeg() { return made().jpeg; }
const std::string& FalQueue::mp4() { return made().mp4; }

std::vector<FalQueue::Call> FalQueue::calls() const {
  std::lock_guard g(m_);
  return calls_;
}
std::size_t FalQueue::posts() const {
  std::lock_guard g(m_);
  // Counts recorded POSTs, so submissions still held at the gate are not included yet, while ones
  // answered from a queued submission are.
  return static_cast<std::size_t>(
      std::count_if(calls_.begin(), calls_.end(), [](const Call& c) { return c.method == "POST"; }));
}
std::size_t FalQueue::authorizations() const {
  std::lock_guard g(m_);
  return static_cast<std::size_t>(
      std::count_if(calls_.begin(), calls_.end(), [](const Call& c) { return !c.authorization.empty(); }));
}

ElevenLabs::ElevenLabs() : server_(std::make_unique<httplib::Server>()) {
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::function<void()> hook;
    {
      std::lock_guard g(m_);
      hook = hook_;
    }
    // The hook runs before the lock is taken and before the request is recorded, so a hook that
    // blocks holds back this request without holding the mutex.
    if (hook) hook();
    std::lock_guard g(m_);
    Call call{req.target, lowercased_headers(req), req.body};
    calls_.push_back(std::move(call));
    // The standing reply, or else the stub, is the default; a queued answer takes its place and is
    // used up.
    Reply r = standing_.value_or(Reply{200, std::string("ID3\x03\x00\x00", 6), "audio/mpeg"});
    if (!answers_.empty()) {
      r = answers_.front();
      answers_.pop_front();
    }
    res.status = r.status;
    res.set_content(r.body, r.content_type);
  });
  port_ = listen_on_loopback(*server_, thread_, "fake ElevenLabs");
}

ElevenLabs::~ElevenLabs() {
  server_->stop();
  thread_.join();
}

std::string ElevenLabs::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
void ElevenLabs::answer(Reply r) {
  std::lock_guard g(m_);
  answers_.push_back(std::move(r));
}
void ElevenLabs::on_request(std::function<void()> hook) {
  std::lock_guard g(m_);
  hook_ = std::move(hook);
}
void ElevenLabs::standing(Reply r) {
  std::lock_guard g(m_);
  standing_ = std::move(r);
}
std::vector<Call> ElevenLabs::calls() const {
  std::lock_guard g(m_);
  return calls_;
}

}  // namespace fakes

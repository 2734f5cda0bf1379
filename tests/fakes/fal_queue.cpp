#include "fakes/fal_queue.hpp"

#include <algorithm>
#include <cctype>

#include <httplib.h>

#include "fakes/listen.hpp"

namespace fakes {

namespace {
Reply take(std::deque<Reply>& q) {
  Reply r = q.front();
  if (q.size() > 1) q.pop_front();
  return r;
}
}  // namespace

FalQueue::FalQueue() : server_(std::make_unique<httplib::Server>()) {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    Call call{req.method, req.path, req.get_header_value("Authorization"), req.body};
    if (req.method == "POST") gate();
    Reply r = answer(call);
    res.status = r.status;
    res.set_content(r.body, r.content_type);
  };
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  port_ = listen_on_loopback(*server_, thread_, "fake fal queue");
}

FalQueue::~FalQueue() {
  open();
  server_->stop();
  thread_.join();
}

std::string FalQueue::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

Reply FalQueue::answer(const Call& call) {
  std::lock_guard g(m_);
  calls_.push_back(call);
  const std::string& p = call.path;
  if (call.method == "POST") {
    if (!submissions_.empty()) {
      Reply r = submissions_.front();
      submissions_.pop_front();
      return r;
    }
    std::string id = "req-" + std::to_string(next_++);
    std::string base = endpoint() + "/requests/" + id;
    return {200,
            R"({"request_id":")" + id + R"(","status_url":")" + base + R"(/status","response_url":")" + base + R"("})"};
  }
  if (p.starts_with("/files/")) {
    auto it = files_.find(p.substr(7));
    if (it == files_.end()) return {404, "нет такого файла", "text/plain"};
    return {200, it->second, "application/octet-stream"};
  }
  if (p.starts_with("/requests/")) {
    std::string rest = p.substr(10);
    bool is_status = rest.ends_with("/status");
    std::string id = is_status ? rest.substr(0, rest.size() - 7) : rest;
    auto& table = is_status ? status_ : result_;
    if (auto it = table.find(id); it != table.end() && !it->second.empty()) return take(it->second);
    if (is_status) return {200, R"({"status":"COMPLETED"})"};
    return {200, R"({"images":[{"url":")" + endpoint() + "/files/" + id + R"(.png"}]})"};
  }
  return {404, R"({"detail":"not found"})"};
}

void FalQueue::gate() {
  std::function<void()> hook;
  {
    std::lock_guard g(m_);
    hook = hook_;
  }
  if (hook) hook();
  std::unique_lock g(m_);
  const std::uint64_t mine = arrived_++;
  moved_.notify_all();
  moved_.wait(g, [&] { return !shut_ || mine < passed_; });
}

void FalQueue::shut() {
  std::lock_guard g(m_);
  shut_ = true;
  passed_ = arrived_;
}
void FalQueue::pass() {
  std::lock_guard g(m_);
  ++passed_;
  moved_.notify_all();
}
void FalQueue::open() {
  std::lock_guard g(m_);
  shut_ = false;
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
std::vector<FalQueue::Call> FalQueue::calls() const {
  std::lock_guard g(m_);
  return calls_;
}
std::size_t FalQueue::posts() const {
  std::lock_guard g(m_);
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
    std::lock_guard g(m_);
    Call call{req.target, lowercased_headers(req), req.body};
    calls_.push_back(std::move(call));
    Reply r{200, std::string("ID3\x03\x00\x00", 6), "audio/mpeg"};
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
std::vector<Call> ElevenLabs::calls() const {
  std::lock_guard g(m_);
  return calls_;
}

}  // namespace fakes

/*
 * Runs a loopback HTTP server that imitates the Bot API: each request is recorded as a `Call`, and
 * tests read those calls back and wait on them. GET requests under "/file/bot" serve bytes
 * registered with `file`. Every other request is split by `split_path`, has its body parsed as
 * multipart parts or JSON, and is answered by `record_and_answer` from answers the test set up
 * beforehand. All recorded calls and set-up answers live under `m_`, and three condition variables
 * wake the waiters on calls, queued answers and releases.
 */
#include "fakes/bot_api.hpp"

#include <stdexcept>
#include <tuple>

#include <gtest/gtest.h>
#include <httplib.h>

#include "fakes/listen.hpp"

namespace fakes {

namespace {

// A part keeps its bytes only while its running size is at most 1 MiB; past that, only its size is
// counted.
constexpr std::size_t kKeptPart = 1 << 20;

// "/bot{token}/{method}" split; false for any other path.
bool split_path(const std::string& path, std::string& token, std::string& method) {
  // "/bot" is four characters, so the token starts at index 4. For example, "/botABC/sendMessage"
  // gives token "ABC" and method "sendMessage", while "/botABC/a/b" is refused because its method
  // holds a slash.
  if (!path.starts_with("/bot")) return false;
  std::size_t slash = path.find('/', 4);
  if (slash == std::string::npos) return false;
  token = path.substr(4, slash - 4);
  method = path.substr(slash + 1);
  return !method.empty() && method.find('/') == std::string::npos;
}

}  // namespace

// A missing part becomes a test failure rather than a crash, and the caller gets an empty `Part`
// to read.
const BotApi::Part& BotApi::Call::part(std::string_view name) const {
  for (const auto& p : parts)
    if (p.name == name) return p;
  ADD_FAILURE() << method << " has no part \"" << name << "\"";
  static const Part none;
  return none;
}

bool BotApi::Call::has_part(std::string_view name) const {
  for (const auto& p : parts)
    if (p.name == name) return true;
  return false;
}

std::vector<std::string> BotApi::Call::part_names() const {
  std::vector<std::string> names;
  for (const auto& p : parts) names.push_back(p.name);
  return names;
}

BotApi::Answer BotApi::refusal(int status, std::string_view description) {
  nlohmann::json body{{"ok", false}, {"error_code", status}, {"description", description}};
  return Answer{status, body.dump(), "application/json"};
}

// The retry delay appears twice: in the description text and as `parameters.retry_after`.
BotApi::Answer BotApi::throttled(int seconds) {
  nlohmann::json body{{"ok", false},
                      {"error_code", 429},
                      {"description", "Too Many Requests: retry after " + std::to_string(seconds)},
                      {"parameters", {{"retry_after", seconds}}}};
  return Answer{429, body.dump(), "application/json"};
}

BotApi::BotApi() : server_(std::make_unique<httplib::Server>()) {
  auto reply = [this](Call call, httplib::Response& res) {
    int status = 200;
    std::string body, type;
    record_and_answer(std::move(call), status, body, type);
    res.status = status;
    res.set_content(body, type);
  };
  auto begin = [](const httplib::Request& req, httplib::Response& res, Call& call) {
    if (!split_path(req.path, call.token, call.method)) {
      res.status = 404;
      res.set_content(R"({"ok":false,"error_code":404,"description":"Not Found"})", "application/json");
      return false;
    }
    call.http_method = req.method;
    call.content_type = req.get_header_value("Content-Type");
    for (const auto& [k, v] : req.params) call.query[k] = v;
    return true;
  };

  server_->Get(".*", [=, this](const httplib::Request& req, httplib::Response& res) {
    Call call;
    // "/file/bot" is nine characters, so the token runs from index 9 to the next slash and the
    // rest is the file path. The path matches only as "files/{id}", the form that a getFile answer
    // hands out; anything else gets an HTML 404.
    if (req.path.starts_with("/file/bot")) {
      std::size_t slash = req.path.find('/', 9);
      call.http_method = req.method;
      call.method = "file";
      call.token = req.path.substr(9, slash == std::string::npos ? std::string::npos : slash - 9);
      call.path = slash == std::string::npos ? "" : req.path.substr(slash + 1);
      int status = 404;
      std::string body = "<html>Not Found</html>";
      {
        std::lock_guard g(m_);
        for (const auto& [id, f] : files_)
          if ("files/" + id == call.path) std::tie(body, status) = f;
        // File downloads are recorded under the method name "file". Waiters are notified only
        // after the lock is released.
        calls_.push_back(std::move(call));
      }
      called_cv_.notify_all();
      res.status = status;
      res.set_content(body, "application/octet-stream");
      return;
    }
    if (begin(req, res, call)) reply(std::move(call), res);
  });
  server_->Post(".*", [=](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
    Call call;
    if (!begin(req, res, call)) {
      // The body of a refused request is still read to its end before the 404 goes out.
      read([](const char*, std::size_t) { return true; });
      return;
    }
    if (req.is_multipart_form_data()) {
      read(
          [&](const httplib::MultipartFormData& header) {
            call.parts.push_back(Part{header.name, header.filename, header.content_type, 0, {}});
            return true;
          },
          [&](const char* data, std::size_t n) {
            // Each chunk belongs to the part whose header came last. Once the size passes
            // `kKeptPart`, the bytes are dropped. A 3 MiB video is therefore recorded with size
            // 3145728 and empty bytes.
            Part& p = call.parts.back();
            p.size += n;
            if (p.size <= kKeptPart) p.bytes.append(data, n);
            else p.bytes.clear();  // only counted from here on
            return true;
          });
    } else {
      std::string body;
      read([&](const char* data, std::size_t n) {
        body.append(data, n);
        return true;
      });
      // A body that is not JSON is recorded as null rather than throwing inside the server thread.
      call.json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
      if (call.json.is_discarded()) call.json = nullptr;
    }
    reply(std::move(call), res);
  });

  port_ = listen_on_loopback(*server_, thread_, "the fake Bot API");
}

// `ending_` ends pending long polls and `release` frees held calls, so no handler is still waiting
// on a condition variable when the server stops and its thread is joined.
BotApi::~BotApi() {
  {
    std::lock_guard g(m_);
    ending_ = true;
  }
  queued_cv_.notify_all();
  release();
  server_->stop();
  thread_.join();
}

std::string BotApi::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

void BotApi::record_and_answer(Call call, int& status, std::string& body, std::string& content_type) {
  std::unique_lock l(m_);
  std::string method = call.method;
  // The keys match those built by `answer` and `always`. Given a token, an answer goes under
  // "token/method"; without one it goes under "/method" and serves any token.
  std::string own = call.token + "/" + method;
  std::string any = "/" + method;
  std::string file_id = method == "getFile" && call.query.count("file_id") ? call.query["file_id"] : "";
  calls_.push_back(std::move(call));
  called_cv_.notify_all();
  // With `hold("sendVideo", 1)`, the first sendVideo call passes and lowers the count to 0. The
  // next one waits until `release`.
  if (auto held = held_.find(method); held != held_.end()) {
    if (held->second > 0) --held->second;
    else released_cv_.wait(l, [&] { return releasing_; });
  }
  if (method == "getUpdates" && long_poll_) {
    auto queued = [&] {
      for (const auto& key : {own, any})
        if (auto q = queued_.find(key); q != queued_.end() && !q->second.empty()) return true;
      return false;
    };
    // A getUpdates call waits up to the long-poll limit for a queued answer. On timeout, or on
    // shutdown with nothing queued, it returns an empty update list.
    if (!queued_cv_.wait_for(l, *long_poll_, [&] { return ending_ || queued(); }) || !queued()) {
      status = 200;
      body = R"({"ok":true,"result":[]})";
      content_type = "application/json";
      return;
    }
  }

  Answer a;
  // Answers are chosen in this order: a queued answer for this token, then a queued answer for any
  // token, then a getFile reply for a registered file, then a standing answer for this token, then
  // a standing answer for any token. Queued answers are used once; standing answers repeat.
  if (auto q = queued_.find(own); q != queued_.end() && !q->second.empty()) {
    a = q->second.front();
    q->second.pop_front();
  } else if (auto q2 = queued_.find(any); q2 != queued_.end() && !q2->second.empty()) {
    a = q2->second.front();
    q2->second.pop_front();
  } else if (!file_id.empty() && files_.count(file_id)) {
    a.body = nlohmann::json{{"ok", true}, {"result", {{"file_id", file_id}, {"file_path", "files/" + file_id}}}}.dump();
  } else if (auto s = standing_.find(own); s != standing_.end()) {
    a = s->second;
  } else if (auto s2 = standing_.find(any); s2 != standing_.end()) {
    a = s2->second;
  }
  status = a.status;
  body = a.body;
  content_type = a.content_type;
}

void BotApi::answer(const std::string& method, Answer a, std::optional<std::string> token) {
  {
    std::lock_guard g(m_);
    queued_[token.value_or("") + "/" + method].push_back(std::move(a));
  }
  queued_cv_.notify_all();
}

void BotApi::long_poll(std::chrono::milliseconds limit) {
  std::lock_guard g(m_);
  long_poll_ = limit;
}

void BotApi::always(const std::string& method, Answer a, std::optional<std::string> token) {
  std::lock_guard g(m_);
  standing_[token.value_or("") + "/" + method] = std::move(a);
}

void BotApi::updates(const nlohmann::json& updates, std::optional<std::string> token) {
  answer("getUpdates", Answer{200, nlohmann::json{{"ok", true}, {"result", updates}}.dump(), "application/json"},
         std::move(token));
}

void BotApi::file(const std::string& file_id, std::string bytes, int status) {
  std::lock_guard g(m_);
  files_[file_id] = {std::move(bytes), status};
}

bool BotApi::wait_for(std::string_view method, std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock l(m_);
  return called_cv_.wait_for(l, limit, [&] {
    std::size_t n = 0;
    for (const auto& c : calls_) n += c.method == method;
    return n >= count;
  });
}

void BotApi::hold(const std::string& method, std::size_t after) {
  std::lock_guard g(m_);
  held_[method] = after;
  // Clearing `releasing_` makes an earlier `release` no longer let calls to newly held methods
  // through.
  releasing_ = false;
}

void BotApi::release() {
  {
    std::lock_guard g(m_);
    held_.clear();
    releasing_ = true;
  }
  released_cv_.notify_all();
}

std::vector<BotApi::Call> BotApi::calls() const {
  std::lock_guard g(m_);
  return calls_;
}

std::vector<BotApi::Call> BotApi::calls(std::string_view method) const {
  std::lock_guard g(m_);
  std::vector<Call> out;
  for (const auto& c : calls_)
    if (c.method == method) out.push_back(c);
  return out;
}

// Only the recorded calls are cleared; queued and standing answers, held methods and files stay as
// they are.
void BotApi::clear() {
  std::lock_guard g(m_);
  calls_.clear();
}

}  // namespace fakes

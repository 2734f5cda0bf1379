/*
 * Starts an httplib server on a loopback port that the system picks. One handler serves every POST
 * and PATCH: under the mutex it records the request, then answers from the table filled by
 * answer(), or else with the built-in token, create and patch answers, or else a 404 body. The
 * constructor returns only once the server loop runs, and the destructor stops the loop and joins
 * its thread.
 */
#include "fakes/google.hpp"

#include <chrono>
#include <stdexcept>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace fakes {

Google::Google() : server_(std::make_unique<httplib::Server>()) {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    // The lock is held for the whole handler, so requests are recorded and answered one at a time.
    std::lock_guard g(m_);
    requests_.push_back({req.method, req.target, req.get_header_value("Content-Type"),
                         req.get_header_value("Authorization"), req.body});
    // The table is checked first and keyed by method and raw target, so a scripted answer
    // overrides the defaults and stays in place for every later matching request.
    if (auto it = answers_.find({req.method, req.target}); it != answers_.end()) {
      res.status = it->second.first;
      res.set_content(it->second.second, "application/json");
      return;
    }
    nlohmann::json event = nlohmann::json::object();
    // The defaults match req.path, not the raw target, so "/token?x=1" still gets the built-in
    // token answer.
    if (req.method == "POST" && req.path == "/token") {
      res.set_content(R"({"access_token":"ya29.fake","expires_in":3599,"token_type":"Bearer"})", "application/json");
      return;
    }
    const std::string events = "/calendar/v3/calendars/primary/events";
    if (req.method == "POST" && req.path == events) {
      event = nlohmann::json::parse(req.body, nullptr, false);
      // A body that is not JSON becomes an empty object, so the answer is then just {"id":"ev1"}.
      if (event.is_discarded()) event = nlohmann::json::object();
      event["id"] = "ev1";
    } else if (req.method == "PATCH" && req.path.rfind(events + "/", 0) == 0) {
      event = nlohmann::json::parse(req.body, nullptr, false);
      if (event.is_discarded()) event = nlohmann::json::object();
      // The id is the rest of the path: ".../events/abc" gives "abc". The summary is always
      // overwritten with a fixed text.
      event["id"] = req.path.substr(events.size() + 1);
      event["summary"] = "Встреча";
    } else {
      res.status = 404;
      res.set_content(R"({"error":{"code":404,"message":"Not Found"}})", "application/json");
      return;
    }
    res.set_content(event.dump(), "application/json");
  };
  server_->Post(".*", handle);
  server_->Patch(".*", handle);
  // A result that is not positive means no port could be bound.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the fake Google cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // `stop` does nothing to a server whose loop has not started yet: return once it runs.
  for (int i = 0; !server_->is_running(); ++i) {
    if (i == 10000) {
      server_->stop();
      thread_.join();
      throw std::runtime_error("the fake Google does not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Google::~Google() {
  server_->stop();
  thread_.join();
}

std::string Google::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void Google::answer(const std::string& method, const std::string& target, int status, std::string body) {
  std::lock_guard g(m_);
  answers_[{method, target}] = {status, std::move(body)};
}

std::vector<Google::Request> Google::requests() const {
  std::lock_guard g(m_);
  return requests_;
}

}  // namespace fakes

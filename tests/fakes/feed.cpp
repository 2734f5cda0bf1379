#include "fakes/feed.hpp"

#include <httplib.h>

#include "fakes/listen.hpp"

namespace fakes {

Feed::Feed(std::string path) : server_(std::make_unique<httplib::Server>()), path_(std::move(path)) {
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard g(m_);
    requests_.push_back({req.target, req.has_header("User-Agent") ? req.get_header_value("User-Agent") : ""});
    if (req.path != path_) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    res.set_content(ics_, "text/calendar; charset=utf-8");
  });
  port_ = listen_on_loopback(*server_, thread_, "the fake calendar feed");
}

Feed::~Feed() {
  server_->stop();
  thread_.join();
}

std::string Feed::link() const { return "http://127.0.0.1:" + std::to_string(port_) + path_; }
std::string Feed::missing() const { return "http://127.0.0.1:" + std::to_string(port_) + path_ + ".old"; }

void Feed::serve(std::string ics) {
  std::lock_guard g(m_);
  ics_ = std::move(ics);
}

std::vector<Feed::Request> Feed::requests() const {
  std::lock_guard g(m_);
  return requests_;
}

}  // namespace fakes

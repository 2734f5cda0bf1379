/*
 * Serves one iCalendar body, or an endless generated flood of events, at a single path over
 * loopback HTTP, and records every GET under a mutex. The handler reads ics_ and flood_ under the
 * same lock, so serve() and flood() change what the next request gets.
 */
#include "fakes/feed.hpp"

#include <httplib.h>

#include "fakes/listen.hpp"

namespace fakes {

Feed::Feed(std::string path) : server_(std::make_unique<httplib::Server>()), path_(std::move(path)) {
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard g(m_);
    // Every request is recorded before the path check, 404s included.
    requests_.push_back({req.target, req.has_header("User-Agent") ? req.get_header_value("User-Agent") : ""});
    // The path is compared without its query string, so link() with "?x=1" appended is still
    // served, while missing() with ".old" added is not.
    if (req.path != path_) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    if (!flood_) {
      res.set_content(ics_, "text/calendar; charset=utf-8");
      return;
    }
    // Built once per process: one event repeated until the block reaches at least 1 MiB, shared by
    // every flood.
    static const std::string events = [] {
      std::string block;
      while (block.size() < (std::size_t{1} << 20))
        block += "BEGIN:VEVENT\r\nSUMMARY:Поток\r\nDTSTART:20250326T130000Z\r\nEND:VEVENT\r\n";
      return block;
    }();
    // Any offset maps into the block modulo its size, and each call writes up to the block's end:
    // 10 bytes past one whole block, it writes from byte 10.
    auto pour = [](std::size_t at, std::size_t n, httplib::DataSink& sink) {
      const std::size_t from = at % events.size();
      return sink.write(events.data() + from, std::min(n, events.size() - from));
    };
    if (*flood_ > 0) {
      // With a length, the server keeps calling pour until that many bytes have gone; with 0, the
      // chunked provider writes a whole block per call and never ends on its own.
      res.set_content_provider(*flood_, "text/calendar; charset=utf-8", pour);
    } else {
      res.set_chunked_content_provider("text/calendar; charset=utf-8", [pour](std::size_t at, httplib::DataSink& sink) {
        return pour(at, events.size(), sink);
      });
    }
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
  // Serving a text ends any flood.
  flood_.reset();
}

void Feed::flood(std::size_t bytes) {
  std::lock_guard g(m_);
  flood_ = bytes;
}

std::vector<Feed::Request> Feed::requests() const {
  std::lock_guard g(m_);
  return requests_;
}

}  // namespace fakes

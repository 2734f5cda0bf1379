// A calendar feed server, faked: plain HTTP on 127.0.0.1 (a port the system
// picks) that serves one iCalendar text at a secret path and 404 elsewhere,
// and records each request's target and user agent. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace fakes {

class Feed {
 public:
  struct Request {
    std::string target;
    std::string user_agent;  // empty when none was sent
  };

  explicit Feed(std::string path = "/private-5f3a9c/basic.ics");
  ~Feed();
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  // The feed's secret address, and one that is not served.
  std::string link() const;
  std::string missing() const;

  void serve(std::string ics);
  // Instead of a text, events without an end: `bytes` of them announced by
  // their length, or with `bytes` 0 in chunks for as long as the client reads.
  void flood(std::size_t bytes);
  std::vector<Request> requests() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string path_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex m_;
  std::string ics_;
  std::optional<std::size_t> flood_;
  std::vector<Request> requests_;
};

}  // namespace fakes

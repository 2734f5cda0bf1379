// Google's OAuth token endpoint and Calendar API, faked: a plain HTTP server on
// 127.0.0.1 (a port the system picks) that records every request and answers
// from a table. Point clients at it with base_url() (VIREZOV_GOOGLE_OAUTH and
// VIREZOV_GOOGLE_CALENDAR for the program).
//
// By default "POST /token" gives {"access_token": "ya29.fake", ...}, a POST of
// "/calendar/v3/calendars/primary/events" gives the event created with id
// "ev1", and a PATCH of ".../events/{id}" gives the event with that id. `answer`
// replaces the answer of one method and raw path (as sent, percent-encoding
// kept) for the following requests. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace fakes {

class Google {
 public:
  struct Request {
    std::string method;
    std::string target;  // the raw request target, percent-encoding kept
    std::string content_type;
    std::string authorization;
    std::string body;
  };

  Google();
  ~Google();
  Google(const Google&) = delete;
  Google& operator=(const Google&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:{port}"

  void answer(const std::string& method, const std::string& target, int status, std::string body);
  std::vector<Request> requests() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex m_;
  std::map<std::pair<std::string, std::string>, std::pair<int, std::string>> answers_;
  std::vector<Request> requests_;
};

}  // namespace fakes

#include "fakes/listen.hpp"

#include <cctype>
#include <chrono>
#include <stdexcept>

#include <httplib.h>

namespace fakes {

int listen_on_loopback(httplib::Server& server, std::thread& thread, const std::string& what) {
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error(what + " cannot bind");
  thread = std::thread([&server] { server.listen_after_bind(); });
  // `stop` does nothing to a server whose loop has not started yet, and the
  // loop would then wait for a connection for ever: return once it runs.
  for (int i = 0; !server.is_running(); ++i) {
    if (i == 10000) {
      server.stop();
      thread.join();
      throw std::runtime_error(what + " does not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return port;
}

std::map<std::string, std::string> lowercased_headers(const httplib::Request& req) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : req.headers) {
    std::string name = k;
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out[name] = v;
  }
  return out;
}

}  // namespace fakes

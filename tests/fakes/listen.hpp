// What the cpp-httplib fakes share: starting a server on 127.0.0.1 with a port
// of the system's choosing and its loop on a thread of the fake's own, and the
// record of one request a fake saw. This header stays free of httplib.h, so
// the fakes' own headers can hand the record to tests cheaply.
#pragma once

#include <map>
#include <string>
#include <thread>

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

namespace fakes {

// One request as a fake recorded it. Which form of the path a fake keeps (as
// sent, or percent-decoded) its header says.
struct Call {
  std::string path;
  std::map<std::string, std::string> headers;  // names lowercased
  std::string body;
};

// Returns the port once the loop runs; throws naming `what` when the server
// cannot bind or does not start.
int listen_on_loopback(httplib::Server& server, std::thread& thread, const std::string& what);

// The request's headers by name lowercased (of a name given twice, the last).
std::map<std::string, std::string> lowercased_headers(const httplib::Request& req);

}  // namespace fakes

// The Python node of the device link (tests/fakes/node_client.py) as a child
// process, driven one JSON operation per line: connect, send frames, receive
// frames, upload, drop the connection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/child.hpp"

namespace testsupport {

class NodeClient {
 public:
  using Json = nlohmann::json;

  // A node with the Ed25519 seed `seed` (hex) that expects the brain's key
  // `brain_key` (hex) from the link on 127.0.0.1:`port`.
  NodeClient(std::uint16_t port, const std::string& seed, const std::string& brain_key, std::string name = "ПК");
  ~NodeClient();  // ends the client at the end of its input
  NodeClient(const NodeClient&) = delete;
  NodeClient& operator=(const NodeClient&) = delete;

  // Runs one operation and returns its answer; throws when the client does not
  // answer within 60 s or has ended.
  Json call(Json op);

  Json connect(Json extra = Json::object());
  Json send(Json frame);
  // The next frame; fails the test when the connection closed instead.
  Json recv(int timeout_s = 30);
  // True when the brain closed the connection before sending anything more.
  bool closed(int timeout_s = 30);
  // The value of snapshot `what`, asked again every 100 ms for up to 20 s
  // until `ready` holds for it (a daemon's publishers fill their snapshots
  // beside its accept loop); the last value otherwise.
  Json state(const std::string& what, const std::function<bool(const Json&)>& ready);

 private:
  std::optional<common::child::Child> child_;
  common::Fd in_, out_;
  std::string buffer_;
};

}  // namespace testsupport

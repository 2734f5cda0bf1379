/*
 * Runs the Python node script as a child process with piped standard input and output, and talks
 * to it one JSON line each way. `call` writes an operation and then reads until a whole answer
 * line is buffered. `connect`, `send`, `recv`, `closed` and `state` are thin wrappers that build
 * the operation and pick fields out of the answer. `buffer_` keeps bytes read past one answer for
 * the next call. The destructor closes the child's input first and only then waits for it to exit.
 */
#include "support/node_client.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace testsupport {

NodeClient::NodeClient(std::uint16_t port, const std::string& seed, const std::string& brain_key, std::string name) {
  common::child::Command cmd;
  cmd.program = "/usr/bin/python3";
  cmd.args = {std::string(VIREZOV_SOURCE_DIR) + "/tests/fakes/node_client.py",
              "--port",
              std::to_string(port),
              "--seed",
              seed,
              "--brain",
              brain_key,
              "--name",
              std::move(name)};
  cmd.in = common::child::Stdio::Pipe;
  cmd.out = common::child::Stdio::Pipe;
  child_.emplace(common::child::spawn(cmd));
  in_ = child_->take_stdin();
  out_ = child_->take_stdout();
}

NodeClient::~NodeClient() {
  // Closing stdin gives the client the end of its input, so it can exit on its own within the ten
  // seconds; it is killed only when it has not.
  in_.reset();
  if (!child_->wait_for(std::chrono::seconds(10))) child_->kill();
}

NodeClient::Json NodeClient::call(Json op) {
  std::string line = op.dump() + "\n";
  if (common::io::write_all(in_.get(), line) != 0) throw std::runtime_error("the node client is gone");
  for (;;) {
    // Answers already read past an earlier newline stay in buffer_, so each pass first takes the
    // next whole line from there; bytes after that newline remain for the next call.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string answer = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return Json::parse(answer);
    }
    pollfd p{out_.get(), POLLIN, 0};
    // poll returns 1 only when out_ becomes readable within 60 000 ms; a timeout (0) or an error
    // (-1) both throw.
    if (::poll(&p, 1, 60'000) != 1) throw std::runtime_error("the node client did not answer " + op.dump());
    char buf[65536];
    ssize_t n = common::io::read_some(out_.get(), buf, sizeof buf);
    // Zero means the client closed its output and a negative value means a read error; either ends
    // the call.
    if (n <= 0) throw std::runtime_error("the node client ended during " + op.dump());
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

NodeClient::Json NodeClient::connect(Json extra) {
  extra["op"] = "connect";
  return call(extra);
}

NodeClient::Json NodeClient::send(Json frame) { return call({{"op", "send"}, {"frame", std::move(frame)}}); }

NodeClient::Json NodeClient::recv(int timeout_s) {
  Json r = call({{"op", "recv"}, {"timeout", timeout_s}});
  // An answer without "frame", such as one carrying "closed", adds a non-fatal test failure and
  // returns a null Json rather than throwing.
  if (!r.contains("frame")) ADD_FAILURE() << "no frame but " << r.dump();
  return r.value("frame", Json());
}

bool NodeClient::closed(int timeout_s) { return call({{"op", "recv"}, {"timeout", timeout_s}}).contains("closed"); }

NodeClient::Json NodeClient::state(const std::string& what, const std::function<bool(const Json&)>& ready) {
  Json value;
  // Up to 200 rounds with a 100 ms sleep after each unready one make about 20 s of sleeping, plus
  // each round trip; value keeps the last answer when ready never holds.
  for (int i = 0; i < 200; ++i) {
    send({{"frame", "state"}, {"what", what}});
    Json reply = recv();
    EXPECT_EQ(reply["frame"], "state-is") << reply.dump();
    EXPECT_EQ(reply["what"], what);
    value = reply["value"];
    if (ready(value)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return value;
}

}  // namespace testsupport

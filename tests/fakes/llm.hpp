// The two language-model services, faked on one server on 127.0.0.1 (a port
// the system picks): POST "/v1/messages" is the Anthropic side, POST
// "/v1/chat/completions" the OpenAI side. Each side gives its queued answers
// in order; unscripted, it answers 500 with {"error":"unscripted"}. Every
// request is recorded with its path (percent-decoded), headers and body.
// Point both clients at `endpoint()`.
//
// Thread-safe.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fal_queue.hpp"

namespace fakes {

class Llm {
 public:
  Llm();
  ~Llm();
  Llm(const Llm&) = delete;
  Llm& operator=(const Llm&) = delete;

  std::string endpoint() const;
  void anthropic(Reply r);
  void openai(Reply r);
  // An Anthropic or OpenAI success reply carrying `text` as the answer.
  static Reply anthropic_text(const std::string& text);
  static Reply openai_text(const std::string& text);
  std::vector<Call> calls() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex m_;
  std::deque<Reply> anthropic_;
  std::deque<Reply> openai_;
  std::vector<Call> calls_;
};

}  // namespace fakes

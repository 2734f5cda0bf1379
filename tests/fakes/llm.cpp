/*
 * Runs one httplib POST handler on a loopback port. Under the mutex, each call is recorded, then
 * the path chooses a reply queue and the front reply is popped and sent. anthropic() and openai()
 * append to those queues, so every scripted reply is used exactly once, in order.
 */
#include "fakes/llm.hpp"

#include <cctype>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fakes/listen.hpp"

namespace fakes {

Llm::Llm() : server_(std::make_unique<httplib::Server>()) {
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard g(m_);
    // The recorded path is httplib's decoded path, and the header names are lowercased by
    // lowercased_headers.
    Call call{req.path, lowercased_headers(req), req.body};
    calls_.push_back(call);
    // This 500 answer is what an empty queue leaves in place.
    Reply r{500, R"({"error":"unscripted"})"};
    std::deque<Reply>* q = call.path == "/v1/messages"           ? &anthropic_
                           : call.path == "/v1/chat/completions" ? &openai_
                                                                 : nullptr;
    // An unknown path gets a 404 without touching either queue.
    if (q == nullptr) {
      r = {404, R"({"error":"no such path"})"};
    } else if (!q->empty()) {
      r = q->front();
      q->pop_front();
    }
    res.status = r.status;
    // Each reply carries its own status, body and content type.
    res.set_content(r.body, r.content_type);
  });
  // The port is returned only once the server loop runs, so stop() in the destructor takes effect.
  port_ = listen_on_loopback(*server_, thread_, "fake language models");
}

Llm::~Llm() {
  server_->stop();
  thread_.join();
}

std::string Llm::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

void Llm::anthropic(Reply r) {
  std::lock_guard g(m_);
  anthropic_.push_back(std::move(r));
}

void Llm::openai(Reply r) {
  std::lock_guard g(m_);
  openai_.push_back(std::move(r));
}

Reply Llm::anthropic_text(const std::string& text) {
  // For example, anthropic_text("hi") gives status 200 with
  // {"content":[{"type":"text","text":"hi"}]}.
  nlohmann::json j = {{"content", nlohmann::json::array({{{"type", "text"}, {"text", text}}})}};
  return {200, j.dump()};
}

Reply Llm::openai_text(const std::string& text) {
  // For example, openai_text("hi") gives status 200 with
  // {"choices":[{"message":{"content":"hi"}}]}.
  nlohmann::json j = {{"choices", nlohmann::json::array({{{"message", {{"content", text}}}}})}};
  return {200, j.dump()};
}

std::vector<Call> Llm::calls() const {
  std::lock_guard g(m_);
  return calls_;
}

}  // namespace fakes

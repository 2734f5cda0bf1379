// Fuzz target: one frame from the agent runtime's gateway, as the client reads
// it at each stage of its talk. The input holds, cut at a NUL byte, the frame's
// text and the id of the question's request (a real one when none is given).
//
// A frame reads or is refused with a positioned fault. At every stage it asks
// only what that stage may do: the challenge gives the nonce it carries or a
// refusal, the connect's answer is taken only from the frame of the connect's
// id, and a question takes pieces only from its own run's assistant stream and
// its answer or refusal only from the frame of its own request, never from an
// "accepted" one; the final answer is the frame's payload. The same frame
// addressed to another request or run is skipped at every stage.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ambrel_brain/agent.hpp"
#include "ambrel_brain/answer.hpp"
#include "ambrel_brain/brain.hpp"
#include "ambrel_brain/gateway_protocol.hpp"
#include "ambrel_brain/openvrisk.hpp"
#include "fuzz_check.hpp"

namespace {

using nlohmann::json;
namespace protocol = ambrel_brain::gateway::protocol;
using protocol::Stage;
using Kind = protocol::Step::Kind;

constexpr std::string_view kRun = "ambrel-1700000000000-4242";

// The string at `path` in `v`, or none.
const std::string* text_at(const json& v, std::initializer_list<const char*> path) {
  const json* at = &v;
  for (const char* key : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at->is_string() ? &at->get_ref<const std::string&>() : nullptr;
}

bool is(const json& v, std::initializer_list<const char*> path, std::string_view s) {
  const std::string* t = text_at(v, path);
  return t && *t == s;
}

void challenge(const json& frame) {
  const auto step = protocol::on_frame(Stage::Challenge, frame, {});
  const bool challenged = is(frame, {"event"}, "connect.challenge");
  switch (step.kind) {
    case Kind::Skip: fuzz::check(!challenged, "a challenge was skipped"); break;
    case Kind::Nonce: {
      const std::string* nonce = text_at(frame, {"payload", "nonce"});
      fuzz::check(challenged && nonce && *nonce == step.text, "a nonce not from the challenge's payload");
      break;
    }
    case Kind::Refused:
      fuzz::check(challenged && !text_at(frame, {"payload", "nonce"}), "a challenge with its nonce refused");
      fuzz::check(step.text == "в вызове gateway нет nonce", "a challenge refused with another reason");
      break;
    default: fuzz::fault("the challenge's wait did something else");
  }
}

void connect_answer(const json& frame) {
  const auto step = protocol::on_frame(Stage::Connect, frame, protocol::kConnectId);
  const bool ours = is(frame, {"id"}, protocol::kConnectId);
  switch (step.kind) {
    case Kind::Skip: fuzz::check(!ours, "the connect's answer was skipped"); break;
    case Kind::Connected: fuzz::check(ours && frame.at("ok") == json(true), "connected without an ok"); break;
    case Kind::Refused:
      fuzz::check(ours, "a refusal of another request ended the connect");
      fuzz::check(step.text.starts_with("gateway не принял подключение: "), "the connect refused in other words");
      break;
    default: fuzz::fault("the connect's wait did something else");
  }
}

void agent_answer(const json& frame, std::string_view run) {
  const auto step = protocol::on_frame(Stage::Answer, frame, run);
  const bool ours = is(frame, {"type"}, "res") && is(frame, {"id"}, run);
  switch (step.kind) {
    case Kind::Skip: break;
    case Kind::Delta:
      fuzz::check(is(frame, {"event"}, "agent") && is(frame, {"payload", "stream"}, "assistant") &&
                      is(frame, {"payload", "runId"}, run),
                  "a piece not of this run's assistant stream");
      fuzz::check(!step.text.empty() && is(frame, {"payload", "data", "delta"}, step.text), "a piece not the frame's");
      break;
    case Kind::Refused:
      fuzz::check(ours && frame.at("ok") == json(false), "a refusal not of this request");
      fuzz::check(step.text == ambrel_brain::answer::refusal(frame), "a refusal with another reason");
      break;
    case Kind::Final: {
      fuzz::check(ours, "an answer not of this request");
      fuzz::check(!is(frame, {"event"}, "agent") || !is(frame, {"payload", "stream"}, "assistant"),
                  "an assistant piece taken for the answer");
      fuzz::check(!is(frame, {"payload", "status"}, "accepted"), "the request's acceptance taken for the answer");
      const json payload = frame.contains("payload") ? frame.at("payload") : json();
      json back;
      try {
        back = ambrel_brain::answer::parse(step.text);
      } catch (const std::exception&) {
        fuzz::fault("the answer's text does not read");
      }
      fuzz::check(back == payload, "the answer's text is not the frame's payload");
      // The reply's readers take whatever the answer holds (answers_fuzz).
      try {
        (void)ambrel_brain::openvrisk::extract_reply(step.text);
      } catch (const ambrel_brain::Error&) {
      }
      (void)ambrel_brain::agent::usage_from_response(step.text);
      break;
    }
    default: fuzz::fault("the question's wait did something else");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = fuzz::split(fuzz::text(data, size));
  const std::string_view text = parts[0];
  const std::string run(parts.size() > 1 && !parts[1].empty() ? parts[1] : kRun);

  json frame;
  try {
    frame = ambrel_brain::answer::parse(text);
  } catch (const common::json::Error& e) {
    fuzz::positioned(e, text);
    return 0;
  }
  challenge(frame);
  connect_answer(frame);
  agent_answer(frame, run);

  // Addressed to another request and run, the frame ends no wait.
  if (!frame.is_object()) return 0;
  json other = frame;
  const std::string elsewhere = run + "-другой";
  other["id"] = elsewhere;
  if (other.contains("payload") && other["payload"].is_object()) other["payload"]["runId"] = elsewhere;
  fuzz::check(protocol::on_frame(Stage::Connect, other, protocol::kConnectId).kind == Kind::Skip,
              "another request's frame ended the connect");
  fuzz::check(protocol::on_frame(Stage::Answer, other, run).kind == Kind::Skip,
              "another run's frame was taken for this question");
  return 0;
}

// The gateway client's protocol: the challenge and the signed "connect", then
// one "agent" request per question and its events. The wire side, where
// Boost.Beast is, sits behind gateway_wire.hpp.
#include "ambrel_brain/gateway.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ambrel_brain/agent.hpp"
#include "ambrel_brain/answer.hpp"
#include "ambrel_brain/gateway_protocol.hpp"
#include "ambrel_brain/gateway_wire.hpp"
#include "ambrel_brain/openvrisk.hpp"
#include "ambrel_brain/runtime.hpp"
#include "common/json.hpp"

namespace ambrel_brain::gateway {

using nlohmann::json;
using protocol::kConnectId;
using protocol::Stage;
using protocol::Step;
using wire::Steady;
using wire::TimedOut;

namespace {

// Milliseconds since the epoch, for the signature's signedAt; a clock before 1970 gives 0.
std::uint64_t epoch_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() > 0 ? static_cast<std::uint64_t>(ms.count()) : 0;
}

// A null pointer or a non-string value never matches.
bool text_is(const json* v, std::string_view s) { return v && v->is_string() && v->get_ref<const std::string&>() == s; }

// Any frame other than the challenge event gives an empty Step, which the caller skips. A
// challenge without a string nonce ends the connect as refused.
Step challenge(const json& frame) {
  if (!text_is(common::json::find(frame, {"event"}), "connect.challenge")) return {};
  const json* n = common::json::find(frame, {"payload", "nonce"});
  if (!n || !n->is_string()) return {Step::Kind::Refused, "в вызове gateway нет nonce"};
  return {Step::Kind::Nonce, n->get<std::string>()};
}

// Only the frame carrying the request's id decides. An "ok" of true connects; any other value
// refuses, with the gateway's error message or a stock reason.
Step connect_answer(const json& frame, std::string_view id) {
  if (!text_is(common::json::find(frame, {"id"}), id)) return {};
  const json* ok = common::json::find(frame, {"ok"});
  if (ok && ok->is_boolean() && ok->get<bool>()) return {Step::Kind::Connected, {}};
  const json* why = common::json::find(frame, {"error", "message"});
  return {Step::Kind::Refused, fmt::format("gateway не принял подключение: {}",
                                           why && why->is_string() ? why->get<std::string>() : "причина не указана")};
}

// Two kinds of frame matter. Assistant-stream "agent" events yield a Delta only for this run id
// and a non-empty delta. The "res" frame for this id refuses, waits or finishes. Every other frame
// gives an empty Step.
Step agent_answer(const json& frame, std::string_view id) {
  if (text_is(common::json::find(frame, {"event"}), "agent") &&
      text_is(common::json::find(frame, {"payload", "stream"}), "assistant")) {
    const json* delta = common::json::find(frame, {"payload", "data", "delta"});
    if (text_is(common::json::find(frame, {"payload", "runId"}), id) && delta && delta->is_string() &&
        !delta->get_ref<const std::string&>().empty())
      return {Step::Kind::Delta, delta->get<std::string>()};
    return {};
  }
  if (!text_is(common::json::find(frame, {"type"}), "res") || !text_is(common::json::find(frame, {"id"}), id))
    return {};
  if (answer::says_not_ok(frame)) return {Step::Kind::Refused, answer::refusal(frame)};
  const json* payload = common::json::find(frame, {"payload"});
  // An "accepted" payload only acknowledges the request, so the caller keeps reading for a later
  // res frame with the same id.
  if (payload && text_is(common::json::find(*payload, {"status"}), "accepted")) return {};
  // The final payload is passed on as JSON text, or as "null" when the frame has none.
  return {Step::Kind::Final, payload ? payload->dump() : "null"};
}

}  // namespace

namespace protocol {

Step on_frame(Stage stage, const json& frame, std::string_view id) {
  switch (stage) {
    case Stage::Challenge: return challenge(frame);
    case Stage::Connect: return connect_answer(frame, id);
    case Stage::Answer: return agent_answer(frame, id);
  }
  return {};
}

}  // namespace protocol

struct GatewayBrain::Io {
  std::unique_ptr<wire::Connection> ws;  // the cached, accepted connection
};

// Uses the default limits: 600 s for an answer, 30 s to connect and 3 s per health check.
GatewayBrain::GatewayBrain(std::uint16_t port, Identity identity) : GatewayBrain(port, std::move(identity), Limits{}) {}

GatewayBrain::GatewayBrain(std::uint16_t port, Identity identity, Limits limits)
    : port_(port),
      url_(fmt::format("ws://{}:{}", runtime::kGatewayHost, port)),
      identity_(std::move(identity)),
      limits_(limits),
      io_(std::make_unique<Io>()) {}

GatewayBrain::~GatewayBrain() { forget(); }

void GatewayBrain::forget() { io_->ws.reset(); }

// One deadline covers opening the socket, the challenge and the connect answer together.
void GatewayBrain::connect() {
  auto deadline = Steady::now() + limits_.connect;
  auto ws = wire::Connection::open(url_, deadline);
  // The limit is rounded up to whole seconds for the message, so 30000 ms reads 30 and 1500 ms
  // reads 2.
  auto timed_out = [&] {
    ws->close();
    auto secs = std::chrono::ceil<std::chrono::seconds>(limits_.connect).count();
    return Error::no_answer(fmt::format("gateway не отвечает: подключение не завершилось за {} с", secs));
  };
  try {
    std::string nonce;
    for (;;) {
      Step step = protocol::on_frame(Stage::Challenge, ws->read(deadline), {});
      if (step.kind == Step::Kind::Refused) throw Error::refused(step.text);
      if (step.kind != Step::Kind::Nonce) continue;
      nonce = std::move(step.text);
      break;
    }

    std::uint64_t signed_at = epoch_ms();
    // The signature binds the gateway's nonce and the signing time to the identity, and the same
    // values go in the device block.
    std::string signature = base64url(identity_.key.sign(connect_proof(identity_, signed_at, nonce)));
    // A token from device-auth.json is sent as deviceToken, any other as token.
    json auth = identity_.device_token ? json{{"deviceToken", identity_.token}} : json{{"token", identity_.token}};
    json params{
        {"minProtocol", 4},
        {"maxProtocol", 4},
        {"client", {{"id", "cli"}, {"version", "0.0.1"}, {"platform", "darwin"}, {"mode", "cli"}}},
        {"caps", json::array()},
        {"role", "operator"},
        {"scopes", identity_.scopes},
        {"auth", std::move(auth)},
        {"device",
         {{"id", identity_.device_id},
          {"publicKey", identity_.public_key},
          {"signature", signature},
          {"signedAt", signed_at},
          {"nonce", nonce}}},
    };
    ws->send("connect", kConnectId, std::move(params), deadline);

    for (;;) {
      Step step = protocol::on_frame(Stage::Connect, ws->read(deadline), kConnectId);
      if (step.kind == Step::Kind::Refused) throw Error::refused(step.text);
      if (step.kind == Step::Kind::Connected) break;
    }
  } catch (const TimedOut&) {
    throw timed_out();
  } catch (...) {
    ws->close();
    throw;
  }
  io_->ws = std::move(ws);
}

Reply GatewayBrain::send(const session::SessionKey& key, std::string_view message, const models::Model& model) {
  return stream(key, message, model, [](std::string_view) {});
}

Reply GatewayBrain::stream(const session::SessionKey& key, std::string_view message, const models::Model& model,
                           const OnDelta& on_delta) {
  // The clock starts before the lock is taken, so the latency includes waiting for another
  // question and any reconnect.
  auto start = Steady::now();
  std::string id = openvrisk::request_id();
  json params = openvrisk::agent_params(key, message, model, id);

  // Held through connect and the whole answer, so questions on one client run one after another
  // over the single socket.
  std::lock_guard lock(mutex_);
  if (!io_->ws) connect();
  auto& ws = *io_->ws;

  try {
    // Sending gets the connect limit; a failed send drops the cached connection so the next call
    // reconnects.
    ws.send("agent", id, std::move(params), Steady::now() + limits_.connect);
  } catch (...) {
    forget();
    throw;
  }

  // The answer limit starts only once the request is sent.
  auto deadline = Steady::now() + limits_.answer;
  auto timeout = [&] {
    forget();
    return Error::timeout(std::chrono::ceil<std::chrono::seconds>(limits_.answer).count());
  };
  std::string final_text;
  for (;;) {
    // Also checked on every pass, since frames that keep arriving without a final answer may never
    // make the read time out.
    if (Steady::now() >= deadline) throw timeout();
    json frame;
    try {
      frame = ws.read(deadline);
    } catch (const TimedOut&) {
      throw timeout();
    } catch (...) {
      forget();
      throw;
    }
    Step step = protocol::on_frame(Stage::Answer, frame, id);
    if (step.kind == Step::Kind::Delta && on_delta) on_delta(step.text);
    // A refusal also drops the connection, so the next question reconnects.
    if (step.kind == Step::Kind::Refused) {
      forget();
      throw Error::refused(step.text);
    }
    if (step.kind == Step::Kind::Final) {
      final_text = std::move(step.text);
      break;
    }
  }

  Reply reply;
  // Text, model and usage are all read from the final payload's JSON text.
  reply.text = openvrisk::extract_reply(final_text);
  reply.model = agent::model_from_response(final_text);
  reply.usage = agent::usage_from_response(final_text);
  reply.latency_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count());
  return reply;
}

// Checks over a separate HTTP request and takes no lock, so it can run while a question holds the
// connection.
bool GatewayBrain::is_ready() {
  return wire::healthy(std::string(runtime::kGatewayHost), port_, std::string(runtime::kHealthPath),
                       Steady::now() + limits_.health);
}

}  // namespace ambrel_brain::gateway

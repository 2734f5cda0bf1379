/*
 * Builds the runtime's agent call parameters and reads the answer text out of the runtime's JSON
 * reply. request_id supplies the value that callers pass to agent_params as the idempotency key.
 * extract_reply turns a reply that is not JSON, says it is not ok, or has no non-blank text into
 * Error::refused.
 */
#include "ambrel_brain/openvrisk.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <unistd.h>

#include <fmt/format.h>

#include "ambrel_brain/answer.hpp"
#include "ambrel_brain/brain.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"

namespace ambrel_brain::openvrisk {

using nlohmann::json;

json agent_params(const session::SessionKey& key, std::string_view message, const models::Model& model,
                  std::string_view idempotency_key) {
  // The model name scopes the session: model "main" with key "tg:42" gives "agent:main:tg:42".
  return json{
      {"sessionKey", fmt::format("agent:{}:{}", model.name, key.text)},
      {"agentId", model.name},
      {"message", message},
      {"idempotencyKey", idempotency_key},
  };
}

namespace {}  // namespace

std::string request_id() {
  static std::atomic<std::uint64_t> last{0};
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::uint64_t ms = now.count() > 0 ? static_cast<std::uint64_t>(now.count()) : 0;
  std::uint64_t prev = last.load();
  std::uint64_t next;
  do {
    // The clock is used unless it has not moved past the last id, e.g. ms 1000 with prev 1000
    // gives 1001. A failed compare_exchange reloads prev and retries, so concurrent callers never
    // get the same value.
    next = ms > prev ? ms : prev + 1;
  } while (!last.compare_exchange_weak(prev, next));
  return fmt::format("ambrel-{}-{}", next, static_cast<long>(::getpid()));
}

std::string extract_reply(std::string_view answer) {
  json doc;
  try {
    // The parser's own message is kept after "непонятный ответ: " so the refusal says what was
    // wrong.
    doc = answer::parse(answer);
  } catch (const std::exception& e) {
    throw Error::refused(fmt::format("непонятный ответ: {}", e.what()));
  }
  if (answer::says_not_ok(doc)) throw Error::refused(answer::refusal(doc));

  using common::json::find;
  // The places are tried in this order, and the first non-blank string wins. A blank or non-string
  // value falls through to the next place.
  for (auto path : {find(doc, {"result", "payloads", "0", "text"}), find(doc, {"reply"}), find(doc, {"text"}),
                    find(doc, {"message"}), find(doc, {"result", "text"}), find(doc, {"data", "reply"})}) {
    if (!path || !path->is_string()) continue;
    auto text = common::unicode::trim(path->get_ref<const std::string&>());
    if (!text.empty()) return std::string(text);
  }
  throw Error::refused("в ответе нет текста — раннтайм сменил формат");
}

}  // namespace ambrel_brain::openvrisk

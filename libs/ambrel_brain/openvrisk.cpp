#include "ambrel_brain/openvrisk.hpp"

#include <array>
#include <charconv>
#include <initializer_list>

#include <fmt/format.h>

#include "ambrel_brain/answer.hpp"
#include "ambrel_brain/brain.hpp"
#include "common/unicode.hpp"

namespace ambrel_brain::openvrisk {

using nlohmann::json;

json agent_params(const session::SessionKey& key, std::string_view message, const models::Model& model,
                  std::string_view idempotency_key) {
  return json{
      {"sessionKey", fmt::format("agent:{}:{}", model.name, key.text)},
      {"agentId", model.name},
      {"message", message},
      {"idempotencyKey", idempotency_key},
  };
}

namespace {

// A segment that reads as an unsigned decimal number (a leading "+" allowed)
// indexes an array; any other segment names a key of an object.
const json* at_path(const json& root, std::initializer_list<std::string_view> path) {
  const json* v = &root;
  for (std::string_view seg : path) {
    std::string_view digits = seg.starts_with('+') ? seg.substr(1) : seg;
    std::size_t index = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    bool numeric = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size();
    if (numeric) {
      if (!v->is_array() || index >= v->size()) return nullptr;
      v = &(*v)[index];
    } else {
      if (!v->is_object()) return nullptr;
      auto it = v->find(seg);
      if (it == v->end()) return nullptr;
      v = &*it;
    }
  }
  return v;
}

}  // namespace

std::string extract_reply(std::string_view answer) {
  json doc;
  try {
    doc = answer::parse(answer);
  } catch (const std::exception& e) {
    throw Error::refused(fmt::format("непонятный ответ: {}", e.what()));
  }
  if (answer::says_not_ok(doc)) throw Error::refused(answer::refusal(doc));

  for (auto path : {at_path(doc, {"result", "payloads", "0", "text"}), at_path(doc, {"reply"}), at_path(doc, {"text"}),
                    at_path(doc, {"message"}), at_path(doc, {"result", "text"}), at_path(doc, {"data", "reply"})}) {
    if (!path || !path->is_string()) continue;
    auto text = common::unicode::trim(path->get_ref<const std::string&>());
    if (!text.empty()) return std::string(text);
  }
  throw Error::refused("в ответе нет текста — раннтайм сменил формат");
}

}  // namespace ambrel_brain::openvrisk

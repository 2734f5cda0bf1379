/*
 * Readers shared by the answer parsers: JSON parsing through the common reader, the
 * explicit-failure check and the refusal text.
 */
#include "ambrel_brain/answer.hpp"

#include "common/json.hpp"

namespace ambrel_brain::answer {

nlohmann::json parse(std::string_view text) { return common::json::parse(text).to_json(); }

bool says_not_ok(const nlohmann::json& v) {
  if (!v.is_object()) return false;
  auto ok = v.find("ok");
  return ok != v.end() && ok->is_boolean() && !ok->get<bool>();
}

std::string refusal(const nlohmann::json& v) {
  if (v.is_object())
    if (auto e = v.find("error"); e != v.end() && e->is_object())
      if (auto m = e->find("message"); m != e->end() && m->is_string()) return m->get<std::string>();
  // Used when "error" is missing, not an object, or its message is not text.
  return "раннтайм отказал";
}

}  // namespace ambrel_brain::answer

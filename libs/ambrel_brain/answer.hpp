// Helpers shared by the readers of runtime answers and gateway frames (internal).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ambrel_brain::answer {

// One JSON text as a value; throws common::json::Error with the reader's message.
nlohmann::json parse(std::string_view text);
// True when `v` is an object whose "ok" is the boolean false.
bool says_not_ok(const nlohmann::json& v);
// "error" → "message" when that is a text, else "раннтайм отказал".
std::string refusal(const nlohmann::json& v);

}  // namespace ambrel_brain::answer

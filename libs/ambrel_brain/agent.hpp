// What a runtime answer says beyond its text: the token counts and the model
// that answered. Neither reader fails: unreadable answers give zero usage and
// no model.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ambrel_brain/brain.hpp"

namespace ambrel_brain::agent {

// The first "usage" object, searched depth-first (object values in ascending
// key order, arrays in order), whose "input", "output" or "cacheRead" is a
// non-zero count; counts that are not non-negative integers read as 0.
Usage usage_from_response(std::string_view answer);

// "result" → "meta" → "agentMeta" → "model", with "{provider}/" in front when
// the same "agentMeta" names a provider.
std::optional<std::string> model_from_response(std::string_view answer);

}  // namespace ambrel_brain::agent

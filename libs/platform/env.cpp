/*
 * Reads environment variables as optional strings, copying each value out of the environment at
 * the time of the call.
 */
#include "platform/env.hpp"

#include <cstdlib>

namespace platform {

std::optional<std::string> env(const char* name) {
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

std::optional<std::string> env_nonempty(const char* name) {
  auto v = env(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

}  // namespace platform

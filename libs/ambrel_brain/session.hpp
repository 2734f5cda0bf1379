// The name of a conversation with the agent.
#pragma once

#include <ostream>
#include <string>

namespace ambrel_brain::session {

struct SessionKey {
  std::string text;
  bool operator==(const SessionKey&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const SessionKey& k) { return os << k.text; }

}  // namespace ambrel_brain::session

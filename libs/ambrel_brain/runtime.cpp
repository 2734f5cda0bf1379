#include "ambrel_brain/runtime.hpp"

#include <charconv>

namespace ambrel_brain::runtime {

fs::path profile_dir(const fs::path& home, std::string_view profile) {
  std::string name(kProfileFolderPrefix);
  name += profile;
  return home / name;
}

std::uint16_t gateway_port(const std::optional<std::string>& chosen) {
  const auto& v = chosen;
  if (!v) return kGatewayPort;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), port);
  return ec == std::errc() && end == v->data() + v->size() && port != 0 ? port : kGatewayPort;
}

fs::path runtime_dir(const fs::path& state) { return state / kRuntimeFolder; }

}  // namespace ambrel_brain::runtime

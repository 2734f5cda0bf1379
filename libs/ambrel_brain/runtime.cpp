#include "ambrel_brain/runtime.hpp"

#include <charconv>

#include "dedivu_duze/settings/config.hpp"
#include "platform/env.hpp"

namespace ambrel_brain::runtime {

fs::path profile_dir(std::string_view profile) {
  std::string name(kProfileFolderPrefix);
  name += profile;
  return dedivu_duze::config::home_dir() / name;
}

std::uint16_t gateway_port() {
  auto v = platform::env_nonempty("VIREZOV_GATEWAY_PORT");
  if (!v) return kGatewayPort;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), port);
  return ec == std::errc() && end == v->data() + v->size() && port != 0 ? port : kGatewayPort;
}

fs::path runtime_dir() { return dedivu_duze::config::state_dir() / kRuntimeFolder; }

}  // namespace ambrel_brain::runtime

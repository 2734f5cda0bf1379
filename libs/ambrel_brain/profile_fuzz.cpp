// Fuzz target: the agent runtime's own files as the daemon reads them. The
// input holds, cut at NUL bytes: the runtime's settings file, the device
// file and the device's authorisation file of its identity, a lease's
// payload, and the standard error of its command line.
//
// The identity loads or is refused with an IdentityError; one that loads has
// its 32-byte public key. The settings name a gateway
// token that is not blank, a local model of Ollama or MLX, or none. A lease
// names a holder a process can have, or none. A complaint of the command
// line is one of its lines. Provisioning either refuses the settings and
// leaves the file as it was, or writes settings that read as JSON, which a
// second provisioning leaves byte for byte as they are.
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>

#include "ambrel_brain/gateway.hpp"
#include "ambrel_brain/leases.hpp"
#include "ambrel_brain/models.hpp"
#include "ambrel_brain/openvrisk_cli.hpp"
#include "ambrel_brain/provision.hpp"
#include "ambrel_brain/runtime.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"
#include "fuzz_check.hpp"

namespace {

namespace fs = std::filesystem;
namespace runtime = ambrel_brain::runtime;
namespace provision = ambrel_brain::provision;

void put(const fs::path& file, std::string_view bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path home = fuzz::scratch() / "home";
  static const fs::path state = fuzz::scratch() / "state";
  static const fs::path profile = runtime::profile_dir(home);
  static const fs::path identity = [] {
    fs::create_directories(profile / runtime::kIdentityFolder);
    fs::create_directories(state);
    return profile / runtime::kIdentityFolder;
  }();

  auto parts = fuzz::split(fuzz::text(data, size));
  parts.resize(std::max<std::size_t>(parts.size(), 5));
  const std::string_view settings = parts[0], device = parts[1], auth = parts[2], lease = parts[3],
                         complaint = parts[4];
  const fs::path settings_file = provision::config_path(home, runtime::kProfile);
  put(settings_file, settings);
  put(identity / runtime::kDeviceFile, device);
  if (auth.data()) put(identity / runtime::kDeviceAuthFile, auth);
  else fs::remove(identity / runtime::kDeviceAuthFile);

  try {
    const auto id = ambrel_brain::gateway::Identity::load(identity);
    fuzz::check(id.public_key.size() == 43, "an identity without its public key");
  } catch (const ambrel_brain::gateway::IdentityError&) {
  }

  if (auto token = ambrel_brain::openvrisk::gateway_token(home, runtime::kProfile))
    fuzz::check(!common::unicode::trim(*token).empty(), "a blank gateway token");
  if (auto model = ambrel_brain::models::local_model_from_profile(home, runtime::kProfile))
    fuzz::check(model->starts_with("ollama/") || model->starts_with("mlx/"), "a local model of neither kind");

  if (auto pid = ambrel_brain::leases::holder(lease))
    fuzz::check(*pid > 0 && *pid <= std::numeric_limits<pid_t>::max(), "a lease held by no possible process");

  const std::string said = ambrel_brain::openvrisk::complaint(complaint);
  fuzz::check(said.find('\n') == std::string::npos, "a complaint of more than one line");

  try {
    provision::write_skill(home, state, runtime::kProfile);
  } catch (const provision::Error&) {
    fuzz::check(common::files::read(settings_file) == settings, "refused settings were changed");
    return 0;
  }
  const std::string once = common::files::read(settings_file);
  try {
    (void)common::json::parse(once);
  } catch (const common::json::Error&) {
    fuzz::check(once == settings, "provisioning wrote settings that do not read");
    return 0;
  }
  provision::write_skill(home, state, runtime::kProfile);
  fuzz::check(common::files::read(settings_file) == once, "a second provisioning changed the settings");
  return 0;
}

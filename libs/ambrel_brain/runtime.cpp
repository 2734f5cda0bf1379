#include "ambrel_brain/runtime.hpp"

#include "dedivu_duze/config.hpp"

namespace ambrel_brain::runtime {

fs::path profile_dir(std::string_view profile) {
  std::string name(kProfileFolderPrefix);
  name += profile;
  return dedivu_duze::config::home_dir() / name;
}

fs::path runtime_dir() { return dedivu_duze::config::state_dir() / kRuntimeFolder; }

}  // namespace ambrel_brain::runtime

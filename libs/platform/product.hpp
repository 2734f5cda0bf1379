// The product's reverse-domain identifier: the service of every Keychain item
// and the label (and file name) of the autostart entry. Both must agree.
#pragma once

#include <string_view>

namespace platform {

inline constexpr std::string_view product_id = "com.ambrel.brain";

}  // namespace platform

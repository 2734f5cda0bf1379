// The standard reason phrases of HTTP statuses, for texts that tell people
// what a service answered (health probes, the guest bot, the guest text
// client). Pure; any thread may call it.
#pragma once

#include <string_view>

namespace dedivu_duze::net {

// The standard reason phrase of an HTTP status ("Not Found"); empty when it has none.
std::string_view reason_phrase(long status);

}  // namespace dedivu_duze::net

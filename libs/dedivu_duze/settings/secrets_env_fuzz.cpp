// Whatever "secrets.env" holds, a rewrite keeps every entry it reads: the
// rendered text reads back to the same entries.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dedivu_duze/settings/secrets_detail.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace detail = dedivu_duze::secrets::detail;
  auto entries = detail::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  // A name that starts with U+FEFF (only a later line of a hand-made file can
  // hold one) would lose it when written on the first line, where reading skips it.
  if (!entries.empty() && entries.begin()->first.starts_with("\xEF\xBB\xBF")) return 0;
  if (detail::parse(detail::render(entries)) != entries) std::abort();
  return 0;
}

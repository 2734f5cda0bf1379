// Fuzz target: the update channel's digest file. Its body is what the update
// server sends; the published digest read from it is its first word (no
// white space in it, bytes that are not UTF-8 read as U+FFFD), and comparing
// it with the executable's digest treats hex letters of either case alike and
// nothing else. The input is the body, then NUL and the local digest.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/unicode.hpp"
#include "fuzz_check.hpp"
#include "update.hpp"

namespace {

char folded(char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (folded(a[i]) != folded(b[i])) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace unicode = common::unicode;
  auto parts = fuzz::split(fuzz::text(data, size));
  std::string_view body = parts[0];
  std::string_view local = parts.size() > 1 ? parts[1] : std::string_view();

  std::string published = virezov::published_digest(body);
  fuzz::check(unicode::valid(published), "a published digest that is not UTF-8");
  for (std::string_view rest = published; !rest.empty();) {
    auto d = unicode::decode(rest);
    fuzz::check(!unicode::white_space(d.code), "white space inside a published digest");
    rest.remove_prefix(d.length);
  }
  const std::string text = unicode::lossy(body);
  fuzz::check(text.find(published) != std::string::npos, "a published digest that the body does not hold");
  fuzz::check(unicode::trim(text).starts_with(published), "a published digest that is not the first word");

  fuzz::check(virezov::same_digest(local, local), "a digest differs from itself");
  fuzz::check(virezov::same_digest(published, local) == same(published, local), "digests compared wrongly");
  return 0;
}

/*
 * Percent-encodes text one byte at a time. `escape` keeps ASCII letters, digits, "-", "_", "~"
 * and, when asked, ".", and writes every other byte as "%" and two upper-case hex digits. `encode`
 * and `segment` differ only in whether "." is kept. `form` joins encoded name=value pairs with
 * "&".
 */
#include "common/url.hpp"

namespace common::url {

namespace {

std::string escape(std::string_view text, bool dot) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Cast to unsigned so that a byte above 0x7F gives a table index from 8 to 15 rather than a
    // negative one: 0xD0 becomes "%D0".
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      (c == '.' && dot) || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

std::string encode(std::string_view text) { return escape(text, true); }

std::string segment(std::string_view text) { return escape(text, false); }

std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += encode(name);
    out += '=';
    out += encode(value);
  }
  return out;
}

}  // namespace common::url

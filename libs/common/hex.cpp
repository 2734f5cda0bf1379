/*
 * Converts bytes to lowercase hex and to standard base64, and back again. Encoders accept any
 * bytes. Decoders return std::nullopt for input they cannot read. from_base64 is loose: padding is
 * optional and leftover bits are ignored. from_base64_strict accepts only the canonical form and
 * can report why it refused.
 */
#include "common/hex.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace common {

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

namespace {
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

// Each pair of digits becomes one byte, so "0aFF" gives the bytes 0x0a and 0xff; one bad digit
// anywhere drops the whole result.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string to_base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += kB64[n >> 18];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += kB64[n & 63];
  }
  // One or two bytes remain; they are padded with zero bits and '=' fills the group. So "M" gives
  // "TQ==", and two bytes give three symbols and one '='.
  std::size_t rest = bytes.size() - i;
  if (rest) {
    std::uint32_t n = b(i) << 16 | (rest == 2 ? b(i + 1) << 8 : 0);
    out += kB64[n >> 18];
    out += kB64[(n >> 12) & 63];
    out += rest == 2 ? kB64[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Symbols are gathered six bits at a time, and a byte is emitted whenever eight are held. Once an
// '=' is seen, only more '=' may follow. Unpadded text of any length is read and leftover bits are
// dropped, so "QQ" gives "A".
std::optional<std::string> from_base64(std::string_view text) {
  std::array<int, 256> map;
  map.fill(-1);
  for (int k = 0; k < 64; ++k) map[static_cast<unsigned char>(kB64[k])] = k;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t pad = 0;
  for (char c : text) {
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad) return std::nullopt;
    int v = map[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Padding, when present, is at most two '=' and must close a text whose length is a multiple of
  // four.
  if (pad > 2 || (text.size() % 4 && pad)) return std::nullopt;
  return out;
}

std::optional<std::string> from_base64_strict(std::string_view text, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<std::string> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  if (text.size() % 4 != 0) return fail("неверная длина");
  std::array<int, 256> map;
  map.fill(-1);
  for (int k = 0; k < 64; ++k) map[static_cast<unsigned char>(kB64[k])] = k;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);
  std::string out;
  out.reserve(body.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    int v = map[static_cast<unsigned char>(body[i])];
    if (v < 0) return fail(fmt::format("недопустимый знак на месте {}", i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // What is left over must be the zero bits a canonical encoder writes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return fail("неканонический последний знак");
  return out;
}

}  // namespace common

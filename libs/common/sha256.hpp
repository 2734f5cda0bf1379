// Streaming SHA-256 through OpenSSL's EVP interface, which uses the CPU's SHA
// instructions where present. Feed bytes with `update` as they arrive; `hex`
// finishes the digest (the object may not be fed afterwards). Copies carry the
// state so far, so a running digest can be forked. Not thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace common {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);

  void update(std::string_view bytes);
  void update(const void* data, std::size_t size);
  std::array<std::uint8_t, 32> digest();
  // 64 lowercase hexadecimal digits.
  std::string hex();

  // One-shot helpers.
  static std::string hex_of(std::string_view bytes);
  // Streams a whole file; throws std::system_error (with the path) on failure.
  static std::string hex_of_file(const std::filesystem::path& path);

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace common

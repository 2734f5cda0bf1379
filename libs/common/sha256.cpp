/*
 * Wraps one OpenSSL SHA-256 context per object: fresh creates it already initialised, copies
 * duplicate its running state, and the destructor frees it. Bytes go in through update and come
 * out through digest, which finishes the context into 32 bytes, or through hex. hex_of and
 * hex_of_file hash a string or a whole file in one call.
 */
#include "common/sha256.hpp"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <system_error>
#include <vector>

#include <openssl/evp.h>

#include "common/fd.hpp"
#include "common/hex.hpp"

namespace common {

namespace {
// Any failure frees the partial context (freeing null is a no-op in OpenSSL) and throws, so a
// constructed Sha256 never holds an unset context.
EVP_MD_CTX* fresh() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    throw std::bad_alloc();
  }
  return ctx;
}
}  // namespace

Sha256::Sha256() : ctx_(fresh()) {}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

Sha256::Sha256(const Sha256& other) : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1) {
    EVP_MD_CTX_free(ctx_);
    throw std::bad_alloc();
  }
}

Sha256& Sha256::operator=(const Sha256& other) {
  // Reuses this object's context rather than making a new one; self-assignment is skipped.
  if (this != &other && EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1) throw std::bad_alloc();
  return *this;
}

void Sha256::update(const void* data, std::size_t size) {
  // EVP_DigestUpdate only fails on a context that was never initialised.
  EVP_DigestUpdate(ctx_, data, size);
}

void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

std::array<std::uint8_t, 32> Sha256::digest() {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, out.data(), &len);
  return out;
}

std::string Sha256::hex() {
  auto d = digest();
  return to_hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string Sha256::hex_of(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex();
}

std::string Sha256::hex_of_file(const std::filesystem::path& path) {
  Fd f = Fd::open(path, O_RDONLY);
  if (!f) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  Sha256 h;
  // One 256 KiB buffer is reused for every block, so memory stays the same for any file size; each
  // block read is fed to h.
  std::vector<char> buf(262144);
  auto stop = io::read_blocks(f.get(), 0, buf, [&](std::string_view piece) { h.update(piece); });
  if (stop.error) throw std::system_error(stop.error, std::generic_category(), "cannot read " + path.string());
  return h.hex();
}

}  // namespace common

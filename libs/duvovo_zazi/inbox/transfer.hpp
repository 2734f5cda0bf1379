// The resumable upload inbox: the storage side of file uploads over the link.
//
// Everything lives in the inbox folder:
//   {dir}/{name}             a finished file whose size and SHA-256 were verified
//   {dir}/.part/{sha256}     the partial file of an upload in progress
// A node offers an artifact (digest, name, size) and is told to send from the
// partial file's length, or that the file is already there; chunks are appended
// only at the partial file's current length and never beyond the promised size;
// finishing checks the size and digest and publishes the file by one rename,
// with fsync of the file and of the folder first.
//
// Names and digests come from the node: an artifact is refused (BadArtifact)
// before any path is built unless its name passes common::files::safe_name and
// its digest is 64 lowercase hexadecimal digits.
//
// The digest is computed as chunks arrive, so finishing does not read the file
// again. The running digests live in memory only; after a restart (or if the
// partial file changed behind our back) the missing part is read from the file.
//
// One Inbox is shared by every connection; all calls are thread-safe and block
// on the file system. Chunks for one partial file are serialized.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace duvovo_zazi::transfer {

namespace fs = std::filesystem;

struct Artifact {
  std::string sha256;  // of the whole file, 64 lowercase hex digits
  std::string name;    // under which the finished file is stored
  std::uint64_t size = 0;

  bool operator==(const Artifact&) const = default;
  // Strict reading: all three keys required, others ignored, no key twice.
  static Artifact read(const common::json::Value& v);
  common::json::OrderedJson to_json() const;
};

// The answer to an offer: {"reply":"have"} or {"reply":"need","from":N}.
struct Reply {
  enum class Kind { Have, Need };
  Kind kind = Kind::Need;
  std::uint64_t from = 0;  // Need: where to go on sending

  bool operator==(const Reply&) const = default;
  static Reply have() { return {Kind::Have, 0}; }
  static Reply need(std::uint64_t from) { return {Kind::Need, from}; }
  static Reply read(const common::json::Value& v);
  common::json::OrderedJson to_json() const;
};

// The result of finishing: {"outcome":"stored","path":P} or {"outcome":"corrupt"}.
struct Outcome {
  enum class Kind { Stored, Corrupt };
  Kind kind = Kind::Corrupt;
  std::string path;  // Stored: the published file's full path

  bool operator==(const Outcome&) const = default;
  static Outcome stored(std::string path) { return {Kind::Stored, std::move(path)}; }
  static Outcome corrupt() { return {Kind::Corrupt, {}}; }
  static Outcome read(const common::json::Value& v);
  common::json::OrderedJson to_json() const;
};

// A chunk that does not continue the partial file (Gap) or would pass the
// promised size (TooLong).
class TransferError : public std::runtime_error {
 public:
  enum class Kind { Gap, TooLong };
  static TransferError gap(std::uint64_t want, std::uint64_t got);
  static TransferError too_long(std::uint64_t size, std::uint64_t got);

  Kind kind() const { return kind_; }
  std::uint64_t want() const { return want_; }  // Gap: the partial file's length
  std::uint64_t size() const { return size_; }  // TooLong: the promised size
  std::uint64_t got() const { return got_; }    // Gap: the offset; TooLong: the chunk's end

 private:
  TransferError(Kind kind, std::string message, std::uint64_t want, std::uint64_t size, std::uint64_t got);
  Kind kind_;
  std::uint64_t want_, size_, got_;
};

// An artifact whose name or digest may not become a path.
class BadArtifact : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Inbox {
 public:
  // Creates {dir}/.part and its parents; throws std::system_error.
  explicit Inbox(fs::path dir);
  ~Inbox();
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // Have when {dir}/{name} has the promised size and digest; otherwise Need
  // from the partial file's length (0 when there is none). Changes nothing.
  Reply offer(const Artifact& a);
  // Appends a chunk at `offset`, which must equal the partial file's length;
  // returns the new length. Throws TransferError, BadArtifact or std::system_error.
  std::uint64_t write(const Artifact& a, std::uint64_t offset, std::string_view bytes);
  // Verifies the partial file; publishes it under its name (Stored) or deletes
  // it (Corrupt). Throws std::system_error when there is no partial file or it
  // cannot be read or moved, BadArtifact for a malformed artifact.
  Outcome finish(const Artifact& a);

  const fs::path& dir() const { return dir_; }
  fs::path part_of(const Artifact& a) const;

 private:
  struct Upload;
  std::shared_ptr<Upload> upload(const std::string& sha256);
  void forget(const std::string& sha256);

  fs::path dir_;
  std::mutex m_;  // guards uploads_ only
  std::map<std::string, std::shared_ptr<Upload>> uploads_;
};

}  // namespace duvovo_zazi::transfer

// Fuzz target: an upload as a node offers it. The input is the offer's
// artifact {"sha256", "name", "size"}, optionally followed by a NUL byte and
// the file's bytes. An artifact that reads is written and read back as the
// same artifact; one that does not is refused with a positioned error. The
// inbox refuses an artifact before any path is built unless its name passes
// the name checker and its digest is 64 lowercase hex digits; otherwise the
// upload runs: offer, one chunk, finish, and the offer again. A name longer
// than 255 bytes (more than a file system takes) is refused at the offer too. Nothing is ever
// written outside the inbox, and a file is published only under its own name
// in the inbox and only with the promised size and digest.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "common/files.hpp"
#include "common/sha256.hpp"
#include "duvovo_zazi/inbox/transfer.hpp"
#include "fuzz_check.hpp"

namespace {
namespace transfer = duvovo_zazi::transfer;
namespace fs = std::filesystem;

bool lower_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Every entry below `root`, as paths relative to it.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text(data, size);
  auto cut = text.find('\0');
  std::string_view offer = text.substr(0, cut);
  std::string_view content = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);

  transfer::Artifact a;
  try {
    a = transfer::Artifact::read(common::json::parse(offer));
  } catch (const common::json::Error& e) {
    fuzz::positioned(e, offer);
    return 0;
  }
  fuzz::check(transfer::Artifact::read(common::json::parse(common::json::compact(a.to_json()))) == a,
              "an artifact does not read back");

  fs::path root = fuzz::fresh("upload");
  fs::path dir = root / "inbox";
  transfer::Inbox inbox(dir);
  bool acceptable = common::files::safe_name(a.name) && a.name.size() <= 255 && lower_hex64(a.sha256);
  if (common::files::safe_name(a.name)) {
    auto path = common::files::inside(dir, a.name);
    fuzz::check(path && path->parent_path() == dir && path->filename() == fs::path(a.name),
                "a safe name is not one entry of the folder");
  }
  transfer::Reply first;
  try {
    first = inbox.offer(a);
  } catch (const transfer::BadArtifact&) {
    fuzz::check(!acceptable, "a sound artifact was refused");
    fuzz::check(tree(root) == std::vector<std::string>{"inbox", "inbox/.part"}, "a refused offer left files");
    return 0;
  }
  fuzz::check(acceptable, "an artifact with a bad name or digest was taken");
  fuzz::check(first == transfer::Reply::need(0), "an empty inbox did not ask for everything");

  try {
    auto length = inbox.write(a, 0, content);
    fuzz::check(length == content.size() && content.size() <= a.size, "a chunk was taken wrongly");
  } catch (const transfer::TransferError& e) {
    fuzz::check(e.kind() == transfer::TransferError::Kind::TooLong && content.size() > a.size,
                "a chunk was refused wrongly");
  }
  bool sent = content.size() <= a.size;
  fuzz::check(inbox.offer(a) == transfer::Reply::need(sent ? content.size() : 0), "the offer does not resume");

  // What the partial file holds: the chunk, or nothing when it was refused.
  std::string_view held = sent ? content : std::string_view();
  bool whole = held.size() == a.size && common::Sha256::hex_of(held) == a.sha256;
  transfer::Outcome out;
  try {
    out = inbox.finish(a);
  } catch (const std::system_error&) {
    // No partial file: nothing was taken.
    fuzz::check(!sent, "finishing failed");
    return 0;
  }
  if (whole) {
    fuzz::check(out == transfer::Outcome::stored((dir / a.name).string()), "a whole file was not stored by its name");
    fuzz::check(inbox.offer(a) == transfer::Reply::have(), "a stored file is not offered as had");
  } else {
    fuzz::check(out == transfer::Outcome::corrupt(), "a wrong file was stored");
    fuzz::check(inbox.offer(a) == transfer::Reply::need(0), "a corrupt upload was kept");
  }
  for (const auto& entry : tree(root)) fuzz::check(entry.starts_with("inbox"), "a file was written outside the inbox");
  return 0;
}

#include "zizada_vazuvora/shoot/video/download.hpp"

#include <system_error>

#include "common/files.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/spending/fal_media.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"

namespace zizada_vazuvora::video {

fs::path part_of(const fs::path& target) {
  const std::string ext = target.extension().string();
  fs::path part = target;
  const bool named = ext.size() > 1 && common::unicode::valid(ext);
  part.replace_extension(named ? ext + ".часть" : ".tmp.часть");
  return part;
}

void download(dedivu_duze::net::Client& client, const dedivu_duze::fal::Queue& queue, const std::string& url,
              const fs::path& target, std::uint64_t limit) {
  client.set_limit(limit);
  try {
    common::files::ensure_dir(target.parent_path().empty() ? fs::path(".") : target.parent_path());
  } catch (const std::system_error& e) {
    throw Error::io(e.what());
  }
  try {
    dedivu_duze::fal::download(client, queue, url, target,
                               common::files::Temporary{part_of(target).filename().string()});
  } catch (const dedivu_duze::fal::Error& e) {
    // A temporary that cannot be written while the body streams in fails the
    // request, and is told as the request's failure (its text names the file).
    throw Error::net(e.body());
  }
}

}  // namespace zizada_vazuvora::video

// A generated picture or clip saved into a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "dedivu_duze/settings/net.hpp"
#include "dedivu_duze/spending/fal_queue.hpp"

namespace zizada_vazuvora::video {

namespace fs = std::filesystem;

// The most a downloaded result may hold.
inline constexpr std::uint64_t kDownloadLimit = dedivu_duze::net::kMediaLimit;

// GETs `url` with the caller's client (its time-out stands) and saves the body
// into `target` as it arrives: through "{target}.часть" (the extension kept:
// "x.jpg.часть"; "x.tmp.часть" for a target without one), fsynced and renamed
// over the target, so the target is never half-written. Only https, or plain
// http from the origin of `queue` (whose result it is) when that is plain
// http on this machine, is fetched, every redirect checked the same way
// (`fal::media_address`); no key is sent. Throws Error: Net when the request
// fails, the answer is not 2xx, the address is refused or the body passes
// `limit` (`kDownloadLimit`; tests give a smaller one); Io when the file cannot
// be written. A failure leaves neither the temporary nor a changed target.
void download(dedivu_duze::net::Client& client, const dedivu_duze::fal::Queue& queue, const std::string& url,
              const fs::path& target, std::uint64_t limit = kDownloadLimit);

// The temporary a download of `target` is written through.
fs::path part_of(const fs::path& target);

}  // namespace zizada_vazuvora::video

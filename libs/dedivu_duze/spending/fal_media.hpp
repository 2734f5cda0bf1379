// The media fetch of the fal client: the pictures and clips a result names,
// fetched with no key, at most `net::kMediaLimit` of them, and the rule of
// which addresses may be fetched at all. Functions throw `fal::Error` (Net);
// safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/files.hpp"
#include "dedivu_duze/settings/net.hpp"
#include "dedivu_duze/spending/fal_queue.hpp"

namespace dedivu_duze::fal {

// Whether a picture or clip is fetched from `url`: https to any host, plain
// http only to this machine (127.x.x.x, [::1], localhost: the test fakes).
// Anything else (file://, http to another host) is refused, redirects too: a
// result's address comes from the service and must not reach local files or
// the local network's plain http services.
bool media_address(std::string_view url);

// The bytes at `url`, which `media_address` allows, as is every redirect
// (no key sent), with a client of `client`, at most `net::kMediaLimit` of
// them. Not a 2xx answer: Net.
std::string download(const net::ClientFactory& client, const std::string& url);
// The same saved into `file` as they arrive, never held in memory whole: the
// file is replaced atomically (0600 when new) once they all came, and stays
// as it was when they did not.
void download(const net::ClientFactory& client, const std::string& url, const fs::path& file);
// The same with the caller's client (its time-out and body limit stand) and
// through the caller's temporary name beside `file`, removed on a failure.
void download(net::Client& client, const std::string& url, const fs::path& file,
              const common::files::Temporary& through);

}  // namespace dedivu_duze::fal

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

// Whether a picture or clip of a result of queue `q` is fetched from `url`:
// https from any host; plain http only when the queue's own address is plain
// http on this machine (127.x.x.x, [::1], localhost: the fakes tests point it
// at), and then only from that address's origin. With the real queue every
// media address is https. Anything else (file://, plain http to another host
// or to another port of this machine) is refused, redirects too: a result's
// address comes from the service and must reach neither local files nor the
// plain http services of this machine or its network.
bool media_address(const Queue& q, std::string_view url);

// The bytes at `url`, which `media_address` allows, as is every redirect
// (no key sent), with a client of `q.client`, at most `net::kMediaLimit` of
// them. Not a 2xx answer: Net.
std::string download(const Queue& q, const std::string& url);
// The same saved into `file` as they arrive, never held in memory whole: the
// file is replaced atomically (0600 when new) once they all came, and stays
// as it was when they did not.
void download(const Queue& q, const std::string& url, const fs::path& file);
// The same with the caller's client (its time-out and body limit stand) and
// through the caller's temporary name beside `file`, removed on a failure.
void download(net::Client& client, const Queue& q, const std::string& url, const fs::path& file,
              const common::files::Temporary& through);

}  // namespace dedivu_duze::fal

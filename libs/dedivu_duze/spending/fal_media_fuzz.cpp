// Fuzz target: the addresses a queue's result, a redirect or a ticket file
// names, against the rules of where the fal client goes. The input is the
// address, or the queue's base, a NUL byte and the address (the real queue
// when no base is given); the address may hold NUL bytes of its own, as one
// read from JSON may.
//
// The origin of an address is lowercased, holds no byte that ends an
// authority, and written back as "scheme://host:port" reads as itself. A media
// address that is accepted is https, or plain http from the queue's own origin
// when that is on this machine; an address the key is sent to has the queue's
// origin. Both are checked as libcurl, which makes the request, reads the same
// text: where it goes must keep the promise, whatever our reader saw.
#include <arpa/inet.h>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "dedivu_duze/settings/net.hpp"
#include "dedivu_duze/spending/fal_media.hpp"
#include "dedivu_duze/spending/fal_tickets.hpp"
#include "fuzz_check.hpp"
#include "platform/curl.hpp"

namespace {

namespace fal = dedivu_duze::fal;
namespace net = dedivu_duze::net;
namespace libcurl = platform::libcurl;

constexpr std::string_view kQueue = "https://queue.fal.run";

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Where libcurl sends a request for `url`: it is handed the text as a C
// string, and reads it as its easy interface does. None when it refuses it.
struct Target {
  std::string scheme, host, port;
  bool operator==(const Target&) const = default;
};
std::optional<Target> curl_target(const std::string& url) {
  CURLU* h = libcurl::curl_url();
  fuzz::check(h != nullptr, "libcurl gave no URL handle");
  std::optional<Target> out;
  auto get = [&](CURLUPart part, unsigned flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (libcurl::curl_url_get(h, part, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string s = text;
    libcurl::curl_free(text);
    return s;
  };
  if (libcurl::curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) ==
      CURLUE_OK) {
    auto scheme = get(CURLUPART_SCHEME, 0), host = get(CURLUPART_HOST, 0),
         port = get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (scheme && host && port) out = Target{lower(*scheme), lower(*host), *port};
  }
  libcurl::curl_url_cleanup(h);
  return out;
}

// This machine as libcurl reaches it: a 127.x.x.x address, [::1] or localhost.
bool loopback(const Target& t) {
  in_addr a{};
  if (::inet_pton(AF_INET, t.host.c_str(), &a) == 1) return (ntohl(a.s_addr) >> 24) == 127;
  return t.host == "[::1]" || t.host == "localhost";
}

bool authority_byte(char c) { return c == '/' || c == '?' || c == '#' || c == '@'; }

void check_origin(std::string_view url) {
  const auto o = net::origin(url);
  if (!o) return;
  fuzz::check(o->scheme == "http" || o->scheme == "https", "an origin of another scheme");
  fuzz::check(!o->host.empty(), "an origin without a host");
  fuzz::check(lower(o->host) == o->host, "an origin's host not lowercased");
  for (char c : o->host) fuzz::check(!authority_byte(c) && c != '\0', "an origin's host holds a separator");
  fuzz::check(o->port <= 65535, "an origin's port past 65535");
  const auto again = net::origin(o->scheme + "://" + o->host + ":" + std::to_string(o->port) + "/");
  fuzz::check(again && *again == *o, "an origin written back reads otherwise");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text(data, size);
  const auto cut = text.find('\0');
  const std::string url(cut == std::string_view::npos ? text : text.substr(cut + 1));
  fal::Queue q;
  q.base = cut == std::string_view::npos ? std::string(kQueue) : std::string(text.substr(0, cut));

  check_origin(url);
  check_origin(q.base);

  // The queue's origin as libcurl reads it (the rest of the base, which it
  // may refuse, does not say where a request goes).
  const auto queue_origin = net::origin(q.base);
  const auto queue_target = queue_origin ? curl_target(fmt::format("{}://{}:{}/", queue_origin->scheme,
                                                                   queue_origin->host, queue_origin->port))
                                         : std::nullopt;
  if (fal::media_address(q, url)) {
    const auto o = net::origin(url);
    fuzz::check(o.has_value(), "a media address accepted without an origin");
    if (o->scheme != "https")
      fuzz::check(o->scheme == "http" && queue_origin && *o == *queue_origin,
                  "plain http accepted from another origin than the queue's");
    if (const auto t = curl_target(url); t && t->scheme != "https") {
      fuzz::check(t->scheme == "http", "a media address libcurl reads with another scheme");
      fuzz::check(queue_target && *t == *queue_target && loopback(*queue_target),
                  "plain http accepted that libcurl fetches from elsewhere than the queue on this machine");
    }
  }
  if (fal::on_queue_host(q, url)) {
    fuzz::check(queue_origin && net::origin(url) == queue_origin, "the key's address without the queue's origin");
    if (const auto t = curl_target(url))
      fuzz::check(queue_target && *t == *queue_target, "the key would go where libcurl reads another origin");
  }
  return 0;
}

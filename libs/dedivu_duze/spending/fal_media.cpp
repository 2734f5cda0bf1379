#include "dedivu_duze/spending/fal_media.hpp"

#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace dedivu_duze::fal {

using namespace std::chrono_literals;

// Whether pictures and clips may be fetched from `url`: https to any host,
// plain http only to this machine (the test fakes), given as 127.x.x.x,
// [::1] or localhost with at most a port, nothing else in the authority.
bool media_address(std::string_view url) {
  auto o = net::origin(url);
  if (!o) return false;
  if (o->scheme == "https") return true;
  std::string_view authority = url.substr(url.find("://") + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  std::string_view host = authority;
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos && !authority.ends_with(']')) {
    std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    host = authority.substr(0, colon);
  }
  if (host == "[::1]" || host == "localhost") return true;
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  for (std::string_view rest = host; !rest.empty(); ++parts) {
    auto dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(part)) > 255)
      return false;
    if (dot == std::string_view::npos) rest = {};
    else if ((rest = rest.substr(dot + 1)).empty()) return false;
  }
  return parts == 4;
}

namespace {

// Redirects followed at most, each checked as the first address is.
constexpr int kRedirects = 10;

// A GET of a picture or clip, its body in `file` (through `through`, when
// given) when one is given. Every address, each redirect's too, must pass
// `media_address`; no key goes with it.
net::Response fetch_media(net::Client& client, std::string url, const fs::path* file,
                          const common::files::Temporary* through) {
  client.follow(false);
  for (int hop = 0;; ++hop) {
    if (!media_address(url))
      throw Error::net(
          fmt::format("адрес {} не https (http — только на этот компьютер), не скачиваю", net::redact(url)));
    net::Response r;
    try {
      r = !file ? client.get(url) : through ? client.save(url, *file, *through) : client.save(url, *file);
    } catch (const net::Error& e) {
      throw Error::net(e.what());
    }
    if (r.status >= 300 && r.status <= 399 && !r.redirect.empty()) {
      if (hop == kRedirects)
        throw Error::net(fmt::format("больше {} перенаправлений с {}", kRedirects, net::redact(url)));
      url = std::move(r.redirect);
      continue;
    }
    if (!two_hundred(r.status)) throw Error::net(fmt::format("HTTP {} на {}", r.status, net::redact(url)));
    return r;
  }
}

net::Client media_client(const net::ClientFactory& make) {
  auto client = client_for(make, 300s);
  client.set_limit(net::kMediaLimit);
  return client;
}

}  // namespace

std::string download(const net::ClientFactory& make, const std::string& url) {
  auto client = media_client(make);
  return std::move(fetch_media(client, url, nullptr, nullptr).body);
}

void download(const net::ClientFactory& make, const std::string& url, const fs::path& file) {
  auto client = media_client(make);
  fetch_media(client, url, &file, nullptr);
}

void download(net::Client& client, const std::string& url, const fs::path& file,
              const common::files::Temporary& through) {
  fetch_media(client, url, &file, &through);
}

}  // namespace dedivu_duze::fal

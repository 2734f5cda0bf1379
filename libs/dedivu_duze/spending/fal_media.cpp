#include "dedivu_duze/spending/fal_media.hpp"

#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace dedivu_duze::fal {

using namespace std::chrono_literals;

namespace {

// Whether the authority of `url` is this machine: 127.x.x.x, [::1] or
// localhost with at most a port, nothing else (no user part).
bool on_this_machine(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view authority = url.substr(sep + 3);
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

}  // namespace

bool media_address(const Queue& q, std::string_view url) {
  auto o = net::origin(url);
  if (!o) return false;
  if (o->scheme == "https") return true;
  // Plain http only where the queue itself is plain http on this machine
  // (the fakes of the tests), and then only from the queue's own origin: a
  // result must not send the runner to another local service.
  auto queue = net::origin(q.base);
  return o->scheme == "http" && queue && *queue == *o && on_this_machine(q.base) && on_this_machine(url);
}

namespace {

// Redirects followed at most, each checked as the first address is.
constexpr int kRedirects = 10;

// A GET of a picture or clip, its body in `file` (through `through`, when
// given) when one is given. Every address, each redirect's too, must pass
// `media_address`; no key goes with it.
net::Response fetch_media(net::Client& client, const Queue& q, std::string url, const fs::path* file,
                          const common::files::Temporary* through) {
  client.follow(false);
  for (int hop = 0;; ++hop) {
    if (!media_address(q, url))
      throw Error::net(fmt::format("адрес {} не https (http — только с адреса очереди на этом компьютере), не скачиваю",
                                   net::redact(url)));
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

std::string download(const Queue& q, const std::string& url) {
  auto client = media_client(q.client);
  return std::move(fetch_media(client, q, url, nullptr, nullptr).body);
}

void download(const Queue& q, const std::string& url, const fs::path& file) {
  auto client = media_client(q.client);
  fetch_media(client, q, url, &file, nullptr);
}

void download(net::Client& client, const Queue& q, const std::string& url, const fs::path& file,
              const common::files::Temporary& through) {
  fetch_media(client, q, url, &file, &through);
}

}  // namespace dedivu_duze::fal

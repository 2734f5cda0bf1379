// Outgoing blocking HTTP: the one factory every call to a paid service or to
// Telegram gets its client from, so that all of them carry the user agent
// "Ambrel/0.0.1" and go through the proxy of the settings key `cloud_proxy`.
// The settings file is read again at every `Http::blocking`, so a changed
// proxy applies to the next client without a restart. With no proxy set,
// requests go direct (proxy variables of the environment are not used).
// HTTPS peers are checked against the system's certificate authorities, or
// against those of the PEM file named by VIREZOV_CA_FILE when it is set and not
// empty (for tests that stand up their own HTTPS servers).
//
// A Client belongs to the caller that built it (not thread-safe); it keeps its
// connections between requests. Error texts never carry a secret: URLs in them
// pass through `redact`.
//
// Every reply has two limits: its time-out covers the whole request, the body
// streaming in included, and its body may not pass the client's size limit
// (`kReplyLimit` unless the caller sets another). A reply past either fails
// the request with an Error whose reason names the limit, as soon as it is
// passed: nothing more is read or kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/work.hpp"

namespace dedivu_duze::net {

inline constexpr std::string_view user_agent = "Ambrel/0.0.1";

// Body limits far above any real reply: the default, for the JSON and text
// answers of the services; and media (pictures and clips from fal, files from
// Telegram), which are best saved to a file as they arrive (`Client::save`).
inline constexpr std::uint64_t kReplyLimit = std::uint64_t{16} << 20;
inline constexpr std::uint64_t kMediaLimit = std::uint64_t{256} << 20;

// A request that did not complete (no connection, a time-out, a TLS failure),
// or a client that cannot be built. An HTTP status of any value is not an error.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& what, bool timed_out = false, std::string reason = {}, bool unsent = false)
      : std::runtime_error(what), timed_out_(timed_out), unsent_(unsent), reason_(std::move(reason)) {}
  bool timed_out() const { return timed_out_; }
  // Whether the request surely never reached the server: it was refused here,
  // or no connection to the server (or its proxy) was made, or the TLS
  // handshake failed, all before a byte of the request went out. Any other
  // failure (a time-out, a reset, a reply past a limit) may have come after
  // the server took the request: a paid call counts it as made.
  bool unsent() const { return unsent_; }
  // Why the request failed, without the request line and its URL (for
  // callers whose URLs carry a secret); the whole text when there is none.
  std::string_view reason() const { return reason_.empty() ? std::string_view(what()) : reason_; }

 private:
  bool timed_out_;
  bool unsent_;
  std::string reason_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data body. The bytes are not copied: they go
// to the connection straight from `data`, which must outlive the request.
struct FormPart {
  std::string name;
  std::string_view data;
  std::string filename;      // makes it a file part when not empty
  std::string content_type;  // sent when not empty
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;   // sent as given, after the client's own
  std::string body;  // sent when not empty, or always for POST and PUT
  // When not empty, the body is this multipart/form-data form (parts in
  // order) instead of `body`.
  std::vector<FormPart> form;
};

struct Response {
  long status = 0;
  Headers headers;  // of the final response (after redirects), in order
  std::string body;
  // Where a redirect that was not followed (`Client::follow`) points, made
  // absolute; empty for any other answer.
  std::string redirect;
  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

class Client {
 public:
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Throws Error when the request does not complete.
  Response send(const Request& request);
  Response get(const std::string& url, Headers headers = {});
  Response post(const std::string& url, std::string body, Headers headers = {});
  Response post_form(const std::string& url, std::vector<FormPart> form, Headers headers = {});
  // A GET whose body, when the answer is 2xx, replaces `file` as it arrives
  // (through a temporary sibling, as common::files::write_atomic does, 0600
  // for a new file), so that it is never held in memory; the body of any
  // other answer is in the response as usual. A request that fails (a limit
  // passed, a write that fails) leaves `file` as it was.
  Response save(const std::string& url, const std::filesystem::path& file, Headers headers = {});
  // The same through the caller's temporary name beside `file` (see
  // common::files::Temporary), removed when the request fails.
  Response save(const std::string& url, const std::filesystem::path& file, const common::files::Temporary& through,
                Headers headers = {});

  // The most bytes a reply's body may have from the next request on.
  void set_limit(std::uint64_t bytes);
  std::uint64_t limit() const;
  // Whether redirects are followed (the default) from the next request on.
  // Not followed, a redirect is the answer, with its target in `redirect`,
  // for a caller that checks every address before it goes there.
  void follow(bool redirects);
  std::chrono::nanoseconds timeout() const;
  // The proxy every request goes through, in its checked form.
  const std::optional<std::string>& proxy() const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  friend struct Http;
  friend Client direct_client(std::chrono::nanoseconds timeout, std::optional<std::string> ca_file);
  Response perform(const Request& request, const std::filesystem::path* file,
                   const common::files::Temporary* through = nullptr);
  std::unique_ptr<Impl> impl_;
};

// How a library is handed the making of its blocking clients: a new client
// with the given time-out at every call (`Http::factory`, or a test's own).
using ClientFactory = std::function<Client(std::chrono::nanoseconds)>;

// How this process makes its clients: the certificate authorities they trust
// and the settings file whose `cloud_proxy` they go through. Resolved once at
// start (`from_process`) and handed down; tests make their own.
struct Http {
  std::optional<std::string> ca_file;   // PEM trusted instead of the system's authorities
  std::filesystem::path settings_file;  // read again at every `blocking`

  // VIREZOV_CA_FILE (see `ca_file`) and the settings file of the state folder.
  static Http from_process();

  // The effective proxy setting: `cloud_proxy` of the settings file trimmed of
  // white space, or std::nullopt when it is missing, blank, or the file cannot
  // be loaded.
  std::optional<std::string> proxy() const;
  // A new client whose every request has the given time-out, the user agent
  // and the configured proxy. Throws Error when the configured proxy cannot be
  // used: traffic never goes direct behind the owner's back.
  Client blocking(std::chrono::nanoseconds timeout) const;
  // A client for fetching what the program runs (its own updates): every
  // request and every redirect must be https, the peer's certificate is
  // checked, and the proxy setting does not apply (requests go direct).
  Client https(std::chrono::nanoseconds timeout) const;
  // `blocking` of a copy of this, for libraries that make their clients as
  // they go.
  ClientFactory factory() const;
};

// The proxy URL curl is given for a setting: the scheme (http, https, socks4,
// socks4a, socks5, socks5h; "http://" is assumed when the text names none),
// the host and the port (80 or 443 for http and https, 1080 for SOCKS when the
// text names none). Throws Error saying what is wrong with the text.
std::string proxy_url(std::string_view setting);

// A client for an address the owner gave us (a calendar feed): http and https
// only, direct (the proxy setting does not apply) and without a user agent.
// HTTPS peers are checked against `ca_file` when given, else the system's
// certificate authorities.
Client direct_client(std::chrono::nanoseconds timeout, std::optional<std::string> ca_file);

// A GET to a service on this machine, as health checks and readiness probes
// make it: never through a proxy (neither the setting nor the environment's),
// no redirect followed, no user agent, the body read and dropped. Nothing is
// thrown; the outcome says what happened.
struct Probe {
  enum class Outcome {
    Answered,  // `status` holds the HTTP status
    TimedOut,  // no answer within the limit
    Refused,   // no connection: refused, or the host did not resolve
    Failed,    // anything else: `error` holds the reason (libcurl's text)
  };
  Outcome outcome = Outcome::Failed;
  long status = 0;
  std::string error;
};
Probe probe(const std::string& url, std::chrono::milliseconds limit);

// Scheme, host and port of an http or https URL, lowercased, the port filled
// in from the scheme when the URL names none. std::nullopt for any other
// scheme, a URL without a host, or a text holding a NUL byte.
struct Origin {
  std::string scheme;
  std::string host;
  unsigned port = 0;
  bool operator==(const Origin&) const = default;
};
std::optional<Origin> origin(std::string_view url);

// The PEM file of certificate authorities that TLS clients trust instead of the
// system's: VIREZOV_CA_FILE when set and not empty (tests only), else none.
std::optional<std::string> ca_file();

// The text with secrets in URLs hidden: the token of "/bot<token>/" (Telegram),
// the user and password before "@" of "scheme://user:pass@host", and the values
// of query parameters that carry keys and tokens.
std::string redact(std::string_view text);

// The work of "proxy.set": takes the item's payload, stores its "url" (trimmed)
// as `cloud_proxy` of `settings_file`, or clears the setting when it is
// missing, not a string or blank, and returns the answer text for the node.
// A URL that is not a usable proxy, or a settings file that exists but cannot
// be loaded, leaves the file untouched and is answered as not written.
std::string keep_proxy(const common::json::Json& payload, const std::filesystem::path& settings_file);

// The work kinds of the network settings: "proxy.set" on `settings_file`.
common::work::Kinds work_kinds(std::filesystem::path settings_file);

}  // namespace dedivu_duze::net

#include "dedivu_duze/settings/net.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/settings/config.hpp"
#include "platform/curl.hpp"
#include "platform/env.hpp"

namespace dedivu_duze::net {

namespace libcurl = platform::libcurl;

namespace {

namespace fs = std::filesystem;

void global_init() {
  // Once per process; a library that cannot be loaded throws here, and the
  // next call tries again.
  [[maybe_unused]] static const CURLcode done = libcurl::curl_global_init(CURL_GLOBAL_DEFAULT);
}

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

bool control_or_blank(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7F;
  });
}

struct UrlHandle {
  CURLU* h = libcurl::curl_url();
  ~UrlHandle() { libcurl::curl_url_cleanup(h); }
  std::optional<std::string> get(CURLUPart part) const {
    char* out = nullptr;
    if (libcurl::curl_url_get(h, part, &out, 0) != CURLUE_OK) return std::nullopt;
    std::string s = out;
    libcurl::curl_free(out);
    return s;
  }
};

[[noreturn]] void bad_proxy(std::string_view why) { throw Error(fmt::format("адрес прокси не годится: {}", why)); }

// All the header lines of one request, redirects included, may not pass this.
constexpr std::uint64_t kHeaderLimit = std::uint64_t{1} << 20;

std::string size_text(std::uint64_t bytes) {
  if (bytes != 0 && bytes % (1 << 20) == 0) return fmt::format("{} МиБ", bytes >> 20);
  if (bytes != 0 && bytes % (1 << 10) == 0) return fmt::format("{} КиБ", bytes >> 10);
  return fmt::format("{} байт", bytes);
}

std::string time_text(std::chrono::nanoseconds t) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(t).count();
  if (ms % 1000 == 0) return fmt::format("{} с", ms / 1000);
  return fmt::format("{} мс", ms);
}

// A body of unknown length kept in memory grows as a string does up to this;
// past it the body takes room for all it may still become at once. A string that grows by doubling
// holds its old and its new block while it copies, so near its limit it would
// take about twice the limit; the pages of a reservation are not resident
// until written, so room reserved ahead costs address space only.
constexpr std::uint64_t kGrowsFreely = std::uint64_t{1} << 20;
// Limits up to this are reserved whole; larger ones (media, which are best
// saved to a file) keep growing by doubling rather than take so much address
// space for a reply that may be small.
constexpr std::uint64_t kReservedAtMost = std::uint64_t{64} << 20;

// What the callbacks of one request share: where the body goes and the
// limits it must keep.
struct Transfer {
  enum class Stop { None, Body, Headers, Time, File };

  CURL* curl = nullptr;
  Response* out = nullptr;
  const fs::path* file = nullptr;                     // `save`: the body of a 2xx answer goes here
  const common::files::Temporary* through = nullptr;  // and through this name, when given
  std::optional<common::files::Replacement> saving;
  bool started = false;  // the first body byte has come
  std::uint64_t limit = kReplyLimit;
  std::uint64_t received = 0, header_bytes = 0;
  std::chrono::steady_clock::time_point deadline;
  Stop stop = Stop::None;
  std::string file_error;

  // curl checks its own time-out between reads; this check also holds while
  // a body streams in faster than curl looks at the clock.
  bool late() {
    if (std::chrono::steady_clock::now() < deadline) return false;
    stop = Stop::Time;
    return true;
  }

  // Where a body goes is known at its first byte, when the final status is.
  // A body kept in memory whose length is announced gets its room at once.
  void start() {
    started = true;
    long status = 0;
    libcurl::curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (file && status >= 200 && status <= 299) return keep();
    curl_off_t length = -1;
    libcurl::curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > 0) out->body.reserve(static_cast<std::size_t>(std::min(static_cast<std::uint64_t>(length), limit)));
  }
  // The received count is within the limit already.
  void append(std::string_view data) {
    std::string& body = out->body;
    const std::size_t need = body.size() + data.size();
    if (need > body.capacity() && need > kGrowsFreely && limit <= kReservedAtMost)
      body.reserve(static_cast<std::size_t>(limit));
    body.append(data);
  }
  void keep() {
    if (through) saving.emplace(*file, *through, 0600);
    else saving.emplace(*file, 0600);
  }
};

// The returned count differs from the one given whenever the transfer must
// stop; curl then ends it with CURLE_WRITE_ERROR and `stop` says why.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * n;
  if (t.late()) return bytes + 1;
  if (bytes > t.limit - t.received) {
    t.stop = Transfer::Stop::Body;
    return bytes + 1;
  }
  t.received += bytes;
  try {
    if (!t.started) t.start();
    if (t.saving) t.saving->write(std::string_view(data, bytes));
    else t.append(std::string_view(data, bytes));
  } catch (const std::system_error& e) {
    t.stop = Transfer::Stop::File;
    t.file_error = e.what();
    return bytes + 1;
  }
  return bytes;
}

// Header lines arrive one by one; every status line starts a new response
// (a redirect, a proxy's CONNECT answer), whose headers replace the earlier ones.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * n;
  if (t.late()) return bytes + 1;
  t.header_bytes += bytes;
  if (t.header_bytes > kHeaderLimit) {
    t.stop = Transfer::Stop::Headers;
    return bytes + 1;
  }
  auto& headers = t.out->headers;
  std::string_view line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    headers.emplace_back(std::string(line.substr(0, colon)),
                         std::string(common::unicode::trim(line.substr(colon + 1))));
  }
  return bytes;
}

// Called at least once a second while a request runs, also when nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->late() ? 1 : 0;
}

// A multipart form whose parts read their bytes from the caller's memory
// through callbacks, so that a large file is never copied into curl's buffers
// as a whole. `reads` keep each part's position; curl may rewind a part (a
// redirect sends the form again) through `seek`.
struct Mime {
  struct Read {
    std::string_view data;
    std::size_t at = 0;
  };
  curl_mime* form = nullptr;
  std::vector<std::unique_ptr<Read>> reads;

  ~Mime() {
    if (form) libcurl::curl_mime_free(form);
  }

  static std::size_t read(char* buffer, std::size_t size, std::size_t n, void* arg) {
    auto* r = static_cast<Read*>(arg);
    std::size_t k = std::min(size * n, r->data.size() - r->at);
    std::memcpy(buffer, r->data.data() + r->at, k);
    r->at += k;
    return k;
  }
  static int seek(void* arg, curl_off_t offset, int origin) {
    auto* r = static_cast<Read*>(arg);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > r->data.size())
      return CURL_SEEKFUNC_CANTSEEK;
    r->at = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  void add(const FormPart& p) {
    curl_mimepart* part = libcurl::curl_mime_addpart(form);
    if (!part) throw std::bad_alloc();
    auto ok = [](CURLcode rc) {
      if (rc == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
      if (rc != CURLE_OK) throw Error(libcurl::curl_easy_strerror(rc));
    };
    ok(libcurl::curl_mime_name(part, p.name.c_str()));
    if (!p.filename.empty()) ok(libcurl::curl_mime_filename(part, p.filename.c_str()));
    if (!p.content_type.empty()) ok(libcurl::curl_mime_type(part, p.content_type.c_str()));
    auto& r = reads.emplace_back(std::make_unique<Read>(Read{p.data}));
    ok(libcurl::curl_mime_data_cb(part, static_cast<curl_off_t>(p.data.size()), &Mime::read, &Mime::seek, nullptr,
                                  r.get()));
  }
};

}  // namespace

// ---- redaction --------------------------------------------------------------

std::string redact(std::string_view text) {
  // The length of the run at `from` made of bytes not in `stops`.
  auto run = [&](std::size_t from, std::string_view stops) {
    std::size_t end = text.find_first_of(stops, from);
    return (end == std::string_view::npos ? text.size() : end) - from;
  };
  static constexpr std::string_view kSecretParams[] = {
      "key", "api_key", "apikey", "token", "access_token", "refresh_token", "client_secret", "password", "secret"};
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::string_view rest = text.substr(i);
    // Telegram's "/bot<digits>:<secret>", the secret of letters, digits, "_" and "-".
    if (rest.starts_with("/bot")) {
      std::size_t j = i + 4;
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      if (j > i + 4 && j < text.size() && text[j] == ':') {
        ++j;
        while (j < text.size() &&
               (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_' || text[j] == '-'))
          ++j;
        out += "/bot***";
        i = j;
        continue;
      }
    }
    // "scheme://user:password@host"
    if (rest.starts_with("://")) {
      std::size_t n = run(i + 3, "/?#@ \t\r\n\"'<>");
      if (n > 0 && i + 3 + n < text.size() && text[i + 3 + n] == '@') {
        out += "://***@";
        i += 3 + n + 1;
        continue;
      }
    }
    // "?key=..." and "&token=..."
    if (rest.front() == '?' || rest.front() == '&') {
      std::size_t eq = rest.find('=');
      std::size_t name_len = run(i + 1, "=&#? \t\r\n\"'<>");
      if (eq != std::string_view::npos && eq == name_len + 1) {
        std::string_view name = rest.substr(1, name_len);
        bool secret = std::any_of(std::begin(kSecretParams), std::end(kSecretParams),
                                  [&](std::string_view p) { return same_text_ignoring_case(p, name); });
        if (secret) {
          out += rest.substr(0, eq + 1);
          out += "***";
          i += eq + 1 + run(i + eq + 1, "&# \t\r\n\"'<>");
          continue;
        }
      }
    }
    out += text[i++];
  }
  return out;
}

std::optional<Origin> origin(std::string_view url) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  // libcurl gets the address as a C string and goes where the text before a
  // NUL says; the origin of the whole text would not be where it goes.
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Origin o;
  o.scheme = lower(url.substr(0, sep));
  if (o.scheme == "http") o.port = 80;
  else if (o.scheme == "https") o.port = 443;
  else return std::nullopt;
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  o.host = lower(host);
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    o.port = static_cast<unsigned>(std::stoul(std::string(port)));
    if (o.port > 65535) return std::nullopt;
  }
  return o;
}

// ---- the proxy setting ------------------------------------------------------

Http Http::from_process() { return Http{net::ca_file(), config::path()}; }

std::optional<std::string> Http::proxy() const {
  auto c = config::Config::load_or_default(settings_file);
  if (!c.cloud_proxy) return std::nullopt;
  std::string_view p = common::unicode::trim(*c.cloud_proxy);
  if (p.empty()) return std::nullopt;
  return std::string(p);
}

std::string proxy_url(std::string_view setting) {
  std::string text(common::unicode::trim(setting));
  if (text.empty()) bad_proxy("адрес пустой");
  if (control_or_blank(text)) bad_proxy("в адресе пробел или управляющий символ");
  if (text.find("://") == std::string::npos) text.insert(0, "http://");

  std::string scheme = text.substr(0, text.find("://"));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::string_view schemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  if (std::find(std::begin(schemes), std::end(schemes), scheme) == std::end(schemes))
    bad_proxy(fmt::format("схема \"{}\" не подходит (годятся http, https, socks4, socks4a, socks5, socks5h)", scheme));

  global_init();
  UrlHandle u;
  if (!u.h) throw Error("не хватило памяти на разбор адреса прокси");
  if (CURLUcode rc = libcurl::curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    if (rc == CURLUE_BAD_PORT_NUMBER) bad_proxy("порт должен быть числом от 1 до 65535");
    if (rc == CURLUE_NO_HOST) bad_proxy("нет хоста");
    bad_proxy(libcurl::curl_url_strerror(rc));
  }
  auto host = u.get(CURLUPART_HOST);
  if (!host || host->empty()) bad_proxy("нет хоста");
  auto port = u.get(CURLUPART_PORT);
  if (port && *port == "0") bad_proxy("порт должен быть числом от 1 до 65535");
  if (!port) {
    const char* fallback = scheme == "http" ? "80" : scheme == "https" ? "443" : "1080";
    libcurl::curl_url_set(u.h, CURLUPART_PORT, fallback, 0);
  }
  libcurl::curl_url_set(u.h, CURLUPART_SCHEME, scheme.c_str(), CURLU_NON_SUPPORT_SCHEME);
  auto url = u.get(CURLUPART_URL);
  if (!url) bad_proxy("адрес не собрать заново");
  return *url;
}

// ---- trust ------------------------------------------------------------------

std::optional<std::string> ca_file() { return platform::env_nonempty("VIREZOV_CA_FILE"); }

// ---- the client -------------------------------------------------------------

struct Client::Impl {
  CURL* curl = nullptr;
  std::chrono::nanoseconds timeout{};
  std::uint64_t limit = kReplyLimit;
  std::optional<std::string> proxy;
  bool https_only = false;
  bool follow = true;                  // redirects
  bool announce = true;                // send the user agent
  std::optional<std::string> ca_file;  // trusted instead of the system's authorities
  ~Impl() {
    if (curl) libcurl::curl_easy_cleanup(curl);
  }
};

// Every factory ends here: the easy handle is made once, for the settings the
// factory put in `impl`.
Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  global_init();
  impl_->curl = libcurl::curl_easy_init();
  if (!impl_->curl) throw Error("не удалось создать HTTP-клиент");
}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

std::chrono::nanoseconds Client::timeout() const { return impl_->timeout; }
void Client::set_limit(std::uint64_t bytes) { impl_->limit = bytes; }
std::uint64_t Client::limit() const { return impl_->limit; }
void Client::follow(bool redirects) { impl_->follow = redirects; }
const std::optional<std::string>& Client::proxy() const { return impl_->proxy; }

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (same_text_ignoring_case(k, name)) return v;
  return std::nullopt;
}

Client Http::https(std::chrono::nanoseconds timeout) const {
  auto impl = std::make_unique<Client::Impl>();
  impl->timeout = timeout;
  impl->https_only = true;
  impl->ca_file = ca_file;
  return Client(std::move(impl));
}

Client direct_client(std::chrono::nanoseconds timeout, std::optional<std::string> ca_file) {
  auto impl = std::make_unique<Client::Impl>();
  impl->timeout = timeout;
  impl->announce = false;
  impl->ca_file = std::move(ca_file);
  return Client(std::move(impl));
}

Client Http::blocking(std::chrono::nanoseconds timeout) const {
  auto impl = std::make_unique<Client::Impl>();
  impl->timeout = timeout;
  impl->ca_file = ca_file;
  if (auto setting = proxy()) {
    try {
      impl->proxy = proxy_url(*setting);
    } catch (const Error& e) {
      throw Error(
          fmt::format("cloud_proxy в {}: {}; без прокси запросы не отправляю", settings_file.string(), e.what()));
    }
  }
  return Client(std::move(impl));
}

ClientFactory Http::factory() const {
  return [http = *this](std::chrono::nanoseconds timeout) { return http.blocking(timeout); };
}

Response Client::send(const Request& r) { return perform(r, nullptr); }

Response Client::save(const std::string& url, const fs::path& file, Headers headers) {
  return perform(Request{"GET", url, std::move(headers), {}}, &file);
}

Response Client::save(const std::string& url, const fs::path& file, const common::files::Temporary& through,
                      Headers headers) {
  return perform(Request{"GET", url, std::move(headers), {}}, &file, &through);
}

Response Client::perform(const Request& r, const fs::path* file, const common::files::Temporary* through) {
  auto fail = [&](std::string_view why, bool timed_out = false, bool unsent = false) {
    throw Error(redact(fmt::format("запрос {} {} не прошёл: {}", r.method, r.url, why)), timed_out, redact(why),
                unsent);
  };
  if (r.method.empty() || !std::all_of(r.method.begin(), r.method.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
    fail("метод должен быть словом из заглавных латинских букв", false, true);

  struct Slist {
    curl_slist* list = nullptr;
    ~Slist() { libcurl::curl_slist_free_all(list); }
    void add(const std::string& line) {
      curl_slist* next = libcurl::curl_slist_append(list, line.c_str());
      if (!next) throw std::bad_alloc();
      list = next;
    }
  } headers;
  headers.add("Expect:");  // no 100-continue round trip before large bodies
  for (const auto& [k, v] : r.headers) {
    if (k.empty() || control_or_blank(k) || k.find(':') != std::string::npos ||
        std::any_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }))
      fail(fmt::format("заголовок \"{}\" нельзя отправить", k), false, true);
    headers.add(v.empty() ? k + ";" : k + ": " + v);
  }

  CURL* h = impl_->curl;
  libcurl::curl_easy_reset(h);  // keeps the connection cache
  char errors[CURL_ERROR_SIZE] = "";
  Response out;
  Transfer t;
  t.curl = h;
  t.out = &out;
  t.file = file;
  t.through = through;
  t.limit = impl_->limit;
  t.deadline = std::chrono::steady_clock::now() +
               std::min(impl_->timeout,
                        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(24 * 365)));
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(impl_->timeout).count();
  libcurl::curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
  libcurl::curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  const char* protocols = impl_->https_only ? "https" : "http,https";
  libcurl::curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  libcurl::curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  libcurl::curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  libcurl::curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (impl_->ca_file) libcurl::curl_easy_setopt(h, CURLOPT_CAINFO, impl_->ca_file->c_str());
  libcurl::curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, impl_->follow ? 1L : 0L);
  libcurl::curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  libcurl::curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  libcurl::curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<decltype(ms)>(ms, 1)));
  if (impl_->announce) libcurl::curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.data());  // a literal: NUL-terminated
  // An empty proxy keeps curl from taking one from the environment.
  libcurl::curl_easy_setopt(h, CURLOPT_PROXY, impl_->proxy ? impl_->proxy->c_str() : "");
  libcurl::curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  libcurl::curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  libcurl::curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  libcurl::curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  libcurl::curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  libcurl::curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  libcurl::curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  libcurl::curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  // A length announced above the limit is refused before the body comes.
  if (impl_->limit <= static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max()))
    libcurl::curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(impl_->limit));

  Mime mime;
  bool with_body = !r.body.empty() || r.method == "POST" || r.method == "PUT";
  if (!r.form.empty()) {
    if (r.method != "POST") fail("форму отправляет только POST", false, true);
    mime.form = libcurl::curl_mime_init(h);
    if (!mime.form) throw std::bad_alloc();
    for (const auto& p : r.form) mime.add(p);
    libcurl::curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.form);
  } else if (r.method == "HEAD") {
    libcurl::curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (with_body) {
    libcurl::curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    libcurl::curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
    if (r.method != "POST") libcurl::curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else if (r.method != "GET") {
    libcurl::curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }

  CURLcode rc = libcurl::curl_easy_perform(h);
  // Failures that come before the first request has gone out: no name, no
  // connection, no TLS session. A redirect followed means a request went out.
  auto before_request = [&](CURLcode code) {
    long redirects = 0;
    libcurl::curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
    if (redirects != 0) return false;
    switch (code) {
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_CONNECT:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_URL_MALFORMAT: return true;
      default: return false;
    }
  };
  if (t.stop == Transfer::Stop::Body || rc == CURLE_FILESIZE_EXCEEDED)
    fail(fmt::format("ответ длиннее предела в {}", size_text(impl_->limit)));
  if (t.stop == Transfer::Stop::Headers)
    fail(fmt::format("заголовки ответа длиннее предела в {}", size_text(kHeaderLimit)));
  if (t.stop == Transfer::Stop::Time || rc == CURLE_OPERATION_TIMEDOUT)
    fail(fmt::format("ответ не уложился в предел времени {}", time_text(impl_->timeout)), true);
  if (t.stop == Transfer::Stop::File) fail(t.file_error);
  if (rc != CURLE_OK) fail(errors[0] ? errors : libcurl::curl_easy_strerror(rc), false, before_request(rc));
  libcurl::curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  if (!impl_->follow) {
    char* target = nullptr;
    libcurl::curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target);
    if (target) out.redirect = target;
  }
  if (file && out.status >= 200 && out.status <= 299) {
    try {
      if (!t.saving) t.keep();  // an empty body
      t.saving->commit();
    } catch (const std::system_error& e) {
      fail(e.what());
    }
  }
  return out;
}

namespace {
std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }
}  // namespace

Probe probe(const std::string& url, std::chrono::milliseconds limit) {
  Probe out;
  try {
    global_init();
  } catch (const std::exception& e) {
    out.error = e.what();
    return out;
  }
  std::unique_ptr<CURL, void (*)(CURL*)> h(libcurl::curl_easy_init(), libcurl::curl_easy_cleanup);
  if (!h) {
    out.error = fmt::format("не создать http-клиент: {}", libcurl::curl_easy_strerror(CURLE_FAILED_INIT));
    return out;
  }
  char error[CURL_ERROR_SIZE] = {};
  libcurl::curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  libcurl::curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  libcurl::curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  // A local service: the cloud proxy and the environment's proxies are not for it.
  libcurl::curl_easy_setopt(h.get(), CURLOPT_PROXY, "");
  libcurl::curl_easy_setopt(h.get(), CURLOPT_NOPROXY, "*");
  libcurl::curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, discard);
  libcurl::curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, error);
  CURLcode rc = libcurl::curl_easy_perform(h.get());
  switch (rc) {
    case CURLE_OK:
      out.outcome = Probe::Outcome::Answered;
      libcurl::curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &out.status);
      break;
    case CURLE_OPERATION_TIMEDOUT: out.outcome = Probe::Outcome::TimedOut; break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: out.outcome = Probe::Outcome::Refused; break;
    default: out.error = error[0] ? error : libcurl::curl_easy_strerror(rc); break;
  }
  return out;
}

Response Client::post_form(const std::string& url, std::vector<FormPart> form, Headers headers) {
  return send(Request{"POST", url, std::move(headers), {}, std::move(form)});
}

Response Client::get(const std::string& url, Headers headers) {
  return send(Request{"GET", url, std::move(headers), {}});
}

Response Client::post(const std::string& url, std::string body, Headers headers) {
  return send(Request{"POST", url, std::move(headers), std::move(body)});
}

// ---- the "proxy.set" work ---------------------------------------------------

std::string keep_proxy(const common::json::Json& payload, const std::filesystem::path& settings_file) {
  std::string url;
  if (const auto* given = common::json::find(payload, {"url"}); given && given->is_string())
    url = common::unicode::trim(given->get_ref<const std::string&>());
  if (!url.empty()) {
    try {
      proxy_url(url);
    } catch (const Error& e) {
      return fmt::format("прокси не записался: {}", e.what());
    }
  }

  try {
    config::Config::edit(settings_file, [&](config::Config& settings) {
      settings.cloud_proxy = url.empty() ? std::nullopt : std::optional(url);
    });
  } catch (const std::exception& e) {
    return fmt::format("прокси не записался: {}", e.what());
  }
  return url.empty() ? "прокси убран; перезапустите мозг, чтобы применилось"
                     : "прокси записан; перезапустите мозг, чтобы применилось";
}

common::work::Kinds work_kinds(std::filesystem::path settings_file) {
  auto keep = [file = std::move(settings_file)](const common::json::Json& payload) {
    return keep_proxy(payload, file);
  };
  return {{"proxy.set", common::work::answering(std::move(keep))}};
}

}  // namespace dedivu_duze::net

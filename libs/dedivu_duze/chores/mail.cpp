// The IMAP client of `unread`: one TCP connection, TLS through OpenSSL over
// memory BIOs (our own socket calls, so every wait has a deadline and a peer
// that hung up cannot raise SIGPIPE), and the few commands the read needs.
#include "dedivu_duze/chores/mail.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "common/tcp.hpp"
#include "common/unicode.hpp"

namespace dedivu_duze::mail {

namespace {

using Steady = std::chrono::steady_clock;

// The most one command's answer may hold: 25 header blocks and texts fit many
// times over; a server that sends more is not read further.
constexpr std::size_t kMaxAnswer = std::size_t{32} << 20;
constexpr std::size_t kMaxLetters = 25;

[[noreturn]] void fail(std::string why) { throw Error(std::move(why)); }

std::string seconds(std::chrono::milliseconds d) {
  return fmt::format("{:g} с", static_cast<double>(d.count()) / 1000);
}

// An IMAP quoted string.
std::string imap_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + '"';
}

bool has_line_break(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string openssl_error(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// One connection: bytes in and out with deadlines, plain or under TLS.
class Connection {
 public:
  Connection(const Mailbox& box, const Options& options) : box_(box), options_(options) {
    auto deadline = Steady::now() + options.connect_timeout;
    auto c = common::tcp::connect(box.host, std::to_string(box.port), deadline);
    switch (c.outcome) {
      case common::tcp::Connected::Outcome::Connected: break;
      case common::tcp::Connected::Outcome::TimedOut:
        fail(fmt::format("{}:{} не ответил за {}", box.host, box.port, seconds(options.connect_timeout)));
      case common::tcp::Connected::Outcome::Failed:
        fail(fmt::format("{}:{} не соединяется: {}", box.host, box.port, c.error));
    }
    fd_ = std::move(c.fd);
  }

  // TLS on this connection from here on, the certificate checked for the host.
  void start_tls() {
    auto deadline = Steady::now() + options_.connect_timeout;
    ERR_clear_error();
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_) fail("TLS: " + openssl_error("контекст не создался"));
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    bool roots = options_.ca_file ? SSL_CTX_load_verify_locations(ctx_.get(), options_.ca_file->c_str(), nullptr) == 1
                                  : SSL_CTX_set_default_verify_paths(ctx_.get()) == 1;
    if (!roots) fail("TLS: " + openssl_error("корневые сертификаты не загрузились"));
    ssl_.reset(SSL_new(ctx_.get()));
    if (!ssl_) fail("TLS: " + openssl_error("соединение не создалось"));
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    if (!in_ || !out_) {
      BIO_free(in_);
      BIO_free(out_);
      fail("TLS: не хватило памяти");
    }
    SSL_set_bio(ssl_.get(), in_, out_);  // the connection owns both now
    in6_addr ip{};
    bool literal = ::inet_pton(AF_INET, box_.host.c_str(), &ip) == 1 ||
                   ::inet_pton(AF_INET6, box_.host.c_str(), &ip) == 1;
    bool named = literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), box_.host.c_str()) == 1
                         : SSL_set_tlsext_host_name(ssl_.get(), box_.host.c_str()) == 1 &&
                               SSL_set1_host(ssl_.get(), box_.host.c_str()) == 1;
    if (!named) fail("TLS: имя сервера не задаётся");
    SSL_set_connect_state(ssl_.get());
    for (;;) {
      int rc = SSL_do_handshake(ssl_.get());
      flush(deadline, options_.connect_timeout);
      if (rc == 1) break;
      int err = SSL_get_error(ssl_.get(), rc);
      if (err == SSL_ERROR_WANT_READ && feed(deadline, options_.connect_timeout)) continue;
      long verify = SSL_get_verify_result(ssl_.get());
      if (verify != X509_V_OK)
        fail(fmt::format("сертификат сервера не принят: {}", X509_verify_cert_error_string(verify)));
      fail("TLS не установился: " +
           openssl_error(err == SSL_ERROR_WANT_READ ? "сервер закрыл соединение" : "ошибка TLS"));
    }
    buffer_.clear();  // nothing sent before TLS may pass for the server's words after it
  }

  void write(std::string_view bytes, Steady::time_point deadline, std::chrono::milliseconds limit) {
    if (!ssl_) return send_raw(bytes, deadline, limit);
    while (!bytes.empty()) {
      int n = SSL_write(ssl_.get(), bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
      flush(deadline, limit);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (SSL_get_error(ssl_.get(), n) == SSL_ERROR_WANT_READ && feed(deadline, limit)) continue;
      fail("TLS: " + openssl_error("отправка не удалась"));
    }
  }

  // One line with its line end, and the literals it announces with what
  // follows them up to the next line end.
  std::string answer_line(Steady::time_point deadline, std::chrono::milliseconds limit, std::size_t& budget) {
    std::string line;
    for (;;) {
      std::size_t lf;
      while ((lf = buffer_.find('\n')) == std::string::npos) {
        if (buffer_.size() > budget) fail("сервер прислал слишком длинный ответ");
        if (!fill(deadline, limit)) fail("сервер закрыл соединение");
      }
      std::size_t take = lf + 1;
      if (take > budget) fail("сервер прислал слишком длинный ответ");
      budget -= take;
      std::string_view piece(buffer_.data(), take);
      std::size_t n = literal_size(piece);
      line.append(piece);
      buffer_.erase(0, take);
      if (n == std::string::npos) return line;
      if (n > budget) fail("сервер прислал слишком длинный ответ");
      while (buffer_.size() < n)
        if (!fill(deadline, limit)) fail("сервер закрыл соединение посреди письма");
      budget -= n;
      line.append(buffer_, 0, n);
      buffer_.erase(0, n);
    }
  }

 private:
  // N of a line that ends with "{N}" (or "{N+}", "~{N}"), else npos.
  static std::size_t literal_size(std::string_view line) {
    if (line.ends_with("\r\n")) line.remove_suffix(2);
    else line.remove_suffix(1);
    if (!line.ends_with('}')) return std::string::npos;
    line.remove_suffix(1);
    if (line.ends_with('+')) line.remove_suffix(1);
    std::size_t n = 0, digits = 0;
    while (!line.empty() && line.back() >= '0' && line.back() <= '9') {
      line.remove_suffix(1);
      ++digits;
    }
    if (digits == 0 || digits > 12 || !line.ends_with('{')) return std::string::npos;
    std::string_view number(line.data() + line.size(), digits);
    for (char c : number) n = n * 10 + static_cast<std::size_t>(c - '0');
    return n;
  }

  // Waits until the socket is ready for `events`; fails at the deadline.
  void wait(short events, Steady::time_point deadline, std::chrono::milliseconds limit) {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
      if (left <= 0) fail(fmt::format("почтовый сервер не ответил за {}", seconds(limit)));
      pollfd p{fd_.get(), events, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
      if (n > 0) return;
      if (n < 0 && errno != EINTR) fail(fmt::format("соединение: {}", std::strerror(errno)));
    }
  }

  void send_raw(std::string_view bytes, Steady::time_point deadline, std::chrono::milliseconds limit) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        wait(POLLOUT, deadline, limit);
      } else if (!(n < 0 && errno == EINTR)) {
        fail(fmt::format("соединение: {}", std::strerror(errno)));
      }
    }
  }

  // Bytes from the socket; 0 when the server closed the connection.
  std::size_t recv_raw(char* data, std::size_t size, Steady::time_point deadline, std::chrono::milliseconds limit) {
    for (;;) {
      ssize_t n = ::recv(fd_.get(), data, size, 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EAGAIN || errno == EWOULDBLOCK) wait(POLLIN, deadline, limit);
      else if (errno != EINTR) fail(fmt::format("соединение: {}", std::strerror(errno)));
    }
  }

  // TLS records waiting to go out, sent.
  void flush(Steady::time_point deadline, std::chrono::milliseconds limit) {
    char chunk[16384];
    int n;
    while ((n = BIO_read(out_, chunk, sizeof chunk)) > 0)
      send_raw(std::string_view(chunk, static_cast<std::size_t>(n)), deadline, limit);
  }

  // Encrypted bytes from the socket into TLS; false when the server closed.
  bool feed(Steady::time_point deadline, std::chrono::milliseconds limit) {
    char chunk[16384];
    std::size_t n = recv_raw(chunk, sizeof chunk, deadline, limit);
    if (n == 0) {
      BIO_set_mem_eof_return(in_, 0);
      return false;
    }
    BIO_write(in_, chunk, static_cast<int>(n));
    return true;
  }

  // More of the server's words into the buffer; false when it closed.
  bool fill(Steady::time_point deadline, std::chrono::milliseconds limit) {
    char chunk[16384];
    if (!ssl_) {
      std::size_t n = recv_raw(chunk, sizeof chunk, deadline, limit);
      buffer_.append(chunk, n);
      return n > 0;
    }
    for (;;) {
      int n = SSL_read(ssl_.get(), chunk, sizeof chunk);
      flush(deadline, limit);
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
      }
      int err = SSL_get_error(ssl_.get(), n);
      if (err == SSL_ERROR_ZERO_RETURN) return false;
      if (err == SSL_ERROR_WANT_READ) {
        if (!feed(deadline, limit)) return false;
        continue;
      }
      fail("TLS: " + openssl_error("чтение не удалось"));
    }
  }

  const Mailbox& box_;
  const Options& options_;
  common::Fd fd_;
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
  std::string buffer_;  // the server's words read and not yet taken
};

// A command's answer: the untagged lines and the tagged completion.
struct Answer {
  std::string untagged;
  std::string status;  // "OK", "NO" or "BAD"
  std::string text;    // what follows the status, for people
};

class Session {
 public:
  Session(const Mailbox& box, const Options& options) : options_(options), conn_(box, options) {
    if (box.port == 993) conn_.start_tls();
    greeting();
    if (box.port != 993) {
      Answer caps = command("CAPABILITY");
      if (caps.status != "OK") fail("сервер не ответил на CAPABILITY: " + caps.text);
      if (!offers_starttls(caps.untagged))
        fail(fmt::format("{}:{} не предлагает STARTTLS, а без шифрования пароль не отправляется", box.host, box.port));
      Answer tls = command("STARTTLS");
      if (tls.status != "OK") fail("сервер отказал в STARTTLS: " + tls.text);
      conn_.start_tls();
    }
  }

  Answer command(std::string_view line) {
    std::string tag = fmt::format("a{}", ++count_);
    auto deadline = Steady::now() + options_.answer_timeout;
    conn_.write(fmt::format("{} {}\r\n", tag, line), deadline, options_.answer_timeout);
    Answer a;
    std::size_t budget = kMaxAnswer;
    for (;;) {
      std::string got = conn_.answer_line(deadline, options_.answer_timeout, budget);
      std::string_view v = got;
      if (v.starts_with(tag + " ")) {
        v.remove_prefix(tag.size() + 1);
        auto space = v.find(' ');
        a.status = std::string(v.substr(0, space));
        std::transform(a.status.begin(), a.status.end(), a.status.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        a.text = for_people(space == std::string_view::npos ? std::string_view() : v.substr(space + 1));
        if (a.text.empty()) a.text = a.status;
        return a;
      }
      if (v.starts_with("* BYE")) fail("сервер закрыл соединение: " + for_people(v.substr(5)));
      if (v.starts_with("* ")) a.untagged += got;
    }
  }

  void logout() {
    try {
      command("LOGOUT");
    } catch (const Error&) {
      // The letters are read; a server that hangs up first is no fault of the read.
    }
  }

 private:
  void greeting() {
    std::size_t budget = kMaxAnswer;
    std::string line = conn_.answer_line(Steady::now() + options_.answer_timeout, options_.answer_timeout, budget);
    if (!line.starts_with("* OK") && !line.starts_with("* PREAUTH"))
      fail("сервер не поздоровался: " + for_people(line));
  }

  static bool offers_starttls(std::string_view untagged) {
    while (!untagged.empty()) {
      auto lf = untagged.find('\n');
      std::string_view line = untagged.substr(0, lf);
      untagged = lf == std::string_view::npos ? std::string_view() : untagged.substr(lf + 1);
      if (line.size() < 13 || ::strncasecmp(line.data(), "* CAPABILITY ", 13) != 0) continue;
      while (!line.empty()) {
        auto sp = line.find_first_of(" \r");
        std::string_view word = line.substr(0, sp);
        if (word.size() == 8 && ::strncasecmp(word.data(), "STARTTLS", 8) == 0) return true;
        line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
      }
    }
    return false;
  }

  // A server's text as one line of valid UTF-8.
  static std::string for_people(std::string_view text) {
    std::string out = common::unicode::lossy(common::unicode::trim(text));
    for (char& c : out)
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return out;
  }

  const Options& options_;
  Connection conn_;
  unsigned count_ = 0;
};

std::vector<std::uint32_t> search_numbers(std::string_view untagged) {
  std::vector<std::uint32_t> out;
  while (!untagged.empty()) {
    auto lf = untagged.find('\n');
    std::string_view line = untagged.substr(0, lf);
    untagged = lf == std::string_view::npos ? std::string_view() : untagged.substr(lf + 1);
    if (line.size() < 8 || ::strncasecmp(line.data(), "* SEARCH", 8) != 0) continue;
    line.remove_prefix(8);
    while (!line.empty()) {
      auto sp = line.find_first_of(" \r");
      std::string_view word = line.substr(0, sp);
      line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
      std::uint64_t n = 0;
      bool number = !word.empty() && word.size() <= 10;
      for (char c : word) {
        if (c < '0' || c > '9') number = false;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (number && n > 0 && n <= 0xFFFFFFFFu) out.push_back(static_cast<std::uint32_t>(n));
    }
  }
  return out;
}

}  // namespace

namespace {

std::vector<Letter> read_unread(const Mailbox& mailbox, const std::string& password, const Options& options) {
  // Checked before anything is sent: a line break would end the command early
  // and let the rest of the value pass for a command of its own.
  if (has_line_break(mailbox.user)) fail("имя для входа в почту содержит перевод строки");
  if (has_line_break(password)) fail("пароль от почты содержит перевод строки");
  if (has_line_break(mailbox.folder)) fail("имя папки почты содержит перевод строки");

  Session s(mailbox, options);
  Answer login = s.command(fmt::format("LOGIN {} {}", imap_string(mailbox.user), imap_string(password)));
  if (login.status != "OK") fail("почта не пустила: " + login.text);
  Answer select = s.command("SELECT " + imap_string(mailbox.folder));
  if (select.status != "OK") fail(fmt::format("папка «{}» не открылась: {}", mailbox.folder, select.text));
  Answer search = s.command("SEARCH UNSEEN");
  if (search.status != "OK") fail("поиск непрочитанных не удался: " + search.text);

  std::vector<std::uint32_t> numbers = search_numbers(search.untagged);
  if (numbers.empty()) {
    s.logout();
    return {};
  }
  std::sort(numbers.begin(), numbers.end(), std::greater<>());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  if (numbers.size() > kMaxLetters) numbers.resize(kMaxLetters);
  Answer fetch = s.command(
      fmt::format("FETCH {} (BODY.PEEK[HEADER] BODY.PEEK[TEXT]<0.2048>)", fmt::join(numbers, ",")));
  if (fetch.status != "OK") fail("письма не прочитались: " + fetch.text);
  std::vector<Letter> out = letters(fetch.untagged, numbers);
  s.logout();
  return out;
}

}  // namespace

std::vector<Letter> unread(const Mailbox& mailbox, const std::string& password, const Options& options) {
  try {
    return read_unread(mailbox, password, options);
  } catch (const Error& e) {
    // Texts come from the server too; one that repeats the password must not carry it on.
    std::string text = e.what();
    if (!password.empty())
      for (auto at = text.find(password); at != std::string::npos; at = text.find(password, at + 3))
        text.replace(at, password.size(), "***");
    throw Error(text);
  }
}

}  // namespace dedivu_duze::mail

// Reading letters out of a server's FETCH answers: the IMAP answer syntax
// (atoms, quoted strings, literals, lists), the header block through GMime
// (unfolding, RFC 2047 words in any charset iconv knows) and the snippet.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/unicode.hpp"
#include "dedivu_duze/chores/mail.hpp"
#include "platform/gmime.hpp"
#include "platform/library.hpp"

namespace dedivu_duze::mail {

namespace gmime = platform::gmime;

namespace {

// Lists nest no deeper than this in an answer we accept.
constexpr int kMaxDepth = 32;

[[noreturn]] void bad(std::string_view why) { throw Error("ответ сервера на FETCH не читается: " + std::string(why)); }

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool done() const { return i_ >= s_.size(); }
  char peek() const { return done() ? '\0' : s_[i_]; }
  bool take(char c) {
    if (peek() != c || done()) return false;
    ++i_;
    return true;
  }
  void skip_spaces() {
    while (!done() && s_[i_] == ' ') ++i_;
  }
  bool take_line_end() {
    if (s_.substr(i_).starts_with("\r\n")) {
      i_ += 2;
      return true;
    }
    return take('\n');
  }

  // An atom, a number or a FETCH item name: up to a space, a parenthesis or
  // the line end, a "[...]" section taken whole (it may hold spaces and lists).
  std::string_view atom() {
    std::size_t from = i_;
    int brackets = 0;
    while (!done()) {
      char c = s_[i_];
      if (c == '\r' || c == '\n') break;
      if (brackets == 0 && (c == ' ' || c == '(' || c == ')')) break;
      if (c == '[') ++brackets;
      if (c == ']' && brackets > 0) --brackets;
      ++i_;
    }
    if (i_ == from) bad("ожидалось слово");
    return s_.substr(from, i_ - from);
  }

  // A value: NIL, a number or atom, a quoted string, a literal, or a list
  // (whose content is skipped). `text` gets the string's bytes.
  void value(std::string* text, int depth = 0) {
    if (depth > kMaxDepth) bad("списки вложены слишком глубоко");
    char c = peek();
    if (c == '"') {
      ++i_;
      std::string out;
      for (;;) {
        if (done()) bad("строка в кавычках оборвана");
        char d = s_[i_++];
        if (d == '"') break;
        if (d == '\r' || d == '\n') bad("строка в кавычках оборвана");
        if (d == '\\') {
          if (done()) bad("строка в кавычках оборвана");
          d = s_[i_++];
        }
        out += d;
      }
      if (text) *text = std::move(out);
    } else if (c == '{' || (c == '~' && i_ + 1 < s_.size() && s_[i_ + 1] == '{')) {
      std::string_view bytes = literal();
      if (text) text->assign(bytes);
    } else if (c == '(') {
      ++i_;
      for (;;) {
        skip_spaces();
        if (take(')')) break;
        if (done() || peek() == '\r' || peek() == '\n') bad("список оборван");
        value(nullptr, depth + 1);
      }
    } else {
      std::string_view word = atom();
      if (text && word != "NIL") text->assign(word);
    }
  }

  // The rest of the line, literals inside it included, and its line end.
  void skip_line() {
    while (!done()) {
      char c = s_[i_];
      if (c == '\n') {
        ++i_;
        return;
      }
      if (c == '{' || c == '~') {
        std::size_t at = i_;
        if (literal_head()) {
          skip_literal_body();
          continue;
        }
        i_ = at;
      }
      ++i_;
    }
  }

 private:
  // "{N}" and its line end; false (nothing taken) when that is not what follows.
  bool literal_head() {
    std::size_t at = i_;
    if (peek() == '~') ++i_;
    if (!take('{')) return (i_ = at, false);
    std::size_t n = 0;
    std::size_t digits = 0;
    while (!done() && s_[i_] >= '0' && s_[i_] <= '9') {
      if (n > (s_.size() + 9) / 10) bad("литерал длиннее ответа");
      n = n * 10 + static_cast<std::size_t>(s_[i_++] - '0');
      ++digits;
    }
    if (peek() == '+') ++i_;
    if (digits == 0 || !take('}') || !take_line_end()) return (i_ = at, false);
    pending_ = n;
    return true;
  }
  std::string_view skip_literal_body() {
    if (pending_ > s_.size() - i_) bad("литерал оборван");
    std::string_view bytes = s_.substr(i_, pending_);
    i_ += pending_;
    pending_ = 0;
    return bytes;
  }
  std::string_view literal() {
    if (!literal_head()) bad("литерал без длины");
    return skip_literal_body();
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t pending_ = 0;
};

bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ::strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

void gmime_once() {
  static std::once_flag once;
  std::call_once(once, [] { gmime::g_mime_init(); });
}

// A header value on one line of valid UTF-8.
std::string clean(const char* value) {
  std::string out = common::unicode::lossy(value ? value : "");
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

}  // namespace

std::string snippet(std::string_view text) {
  std::string body = common::unicode::lossy(text);
  std::string out;
  std::size_t chars = 0;
  std::string_view rest = body;
  while (!rest.empty() && chars < 300) {
    auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = common::unicode::trim(line);
    if (line.empty()) continue;
    if (line.front() == '>' || line == "--") break;
    if (!out.empty()) {
      out += ' ';
      ++chars;
    }
    out += line;
    chars += common::unicode::length(line);
  }
  // The first 300 characters.
  std::string_view all = out;
  std::size_t at = 0;
  for (std::size_t n = 0; n < 300 && at < all.size(); ++n) at += common::unicode::decode(all.substr(at)).length;
  out.resize(at);
  return out;
}

Letter letter(std::string_view header, std::string_view text) {
  Letter l;
  try {
    gmime_once();
  } catch (const platform::LibraryError& e) {
    throw Error(e.what());
  }
  bool have_from = false, have_subject = false, have_date = false;
  GMimeStream* stream = gmime::g_mime_stream_mem_new_with_buffer(header.data(), header.size());
  GMimeParser* parser = gmime::g_mime_parser_new_with_stream(stream);
  gmime::g_object_unref(stream);
  GMimeMessage* message = gmime::g_mime_parser_construct_message(parser, nullptr);
  gmime::g_object_unref(parser);
  if (message) {
    // A message is an object (its first member); GObject's checked cast would
    // need one more function of the library.
    GMimeHeaderList* list = gmime::g_mime_object_get_header_list(reinterpret_cast<GMimeObject*>(message));
    int n = gmime::g_mime_header_list_get_count(list);
    for (int i = 0; i < n; ++i) {
      GMimeHeader* h = gmime::g_mime_header_list_get_header_at(list, i);
      const char* name = gmime::g_mime_header_get_name(h);
      if (!name) continue;
      auto take = [&](const char* wanted, bool& have, std::string& into) {
        if (have || ::strcasecmp(name, wanted) != 0) return;
        have = true;
        into = clean(gmime::g_mime_header_get_value(h));
      };
      take("From", have_from, l.from);
      take("Subject", have_subject, l.subject);
      take("Date", have_date, l.date);
    }
    gmime::g_object_unref(message);
  }
  if (l.subject.empty()) l.subject = "(без темы)";
  l.snippet = snippet(text);
  return l;
}

std::vector<Letter> letters(std::string_view answers, std::span<const std::uint32_t> asked) {
  std::vector<Letter> out;
  // The numbers not answered yet: a server may answer any number, and any
  // number many times over.
  std::vector<std::uint32_t> waiting(asked.begin(), asked.end());
  Reader r(answers);
  while (!r.done()) {
    if (!r.take('*') || !r.take(' ')) bad("ожидалась строка, начатая с \"* \"");
    std::string_view number = r.atom();
    r.skip_spaces();
    bool numeric = !number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos;
    if (!numeric || r.peek() == '\r' || r.peek() == '\n' || r.done()) {
      r.skip_line();
      continue;
    }
    std::string_view kind = r.atom();
    if (!starts_with_ignoring_case(kind, "FETCH") || kind.size() != 5) {
      r.skip_line();
      continue;
    }
    r.skip_spaces();
    if (!r.take('(')) bad("после FETCH нет списка");
    std::string header, text;
    bool parts = false;  // an answer with neither part only tells of flags changed meanwhile
    for (;;) {
      r.skip_spaces();
      if (r.take(')')) break;
      if (r.done()) bad("список FETCH оборван");
      std::string_view name = r.atom();
      r.skip_spaces();
      std::string value;
      r.value(&value);
      if (starts_with_ignoring_case(name, "BODY[HEADER]") || starts_with_ignoring_case(name, "RFC822.HEADER"))
        header = std::move(value), parts = true;
      else if (starts_with_ignoring_case(name, "BODY[TEXT]") || starts_with_ignoring_case(name, "RFC822.TEXT"))
        text = std::move(value), parts = true;
    }
    r.skip_line();
    if (!parts || number.size() > 10) continue;  // more digits than any number asked
    std::uint64_t n = 0;
    for (char c : number) n = n * 10 + static_cast<std::uint64_t>(c - '0');
    const auto wanted = std::find(waiting.begin(), waiting.end(), n);
    if (wanted == waiting.end()) continue;
    waiting.erase(wanted);
    out.push_back(letter(header, text));
  }
  return out;
}

}  // namespace dedivu_duze::mail

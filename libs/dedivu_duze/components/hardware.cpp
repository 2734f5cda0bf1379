/*
 * Measures memory, swap, load, disk and the heaviest processes into a Занятость. When
 * platform::machine::system_tools() gives a tool runner, it runs sysctl, vm_stat, df and ps and
 * parses their text with the helpers here. These split on Unicode white space and answer nothing
 * or zero, never throwing, on output they cannot read. Otherwise it converts a
 * platform::machine::sample(). Byte counts become MB by >>20 and GB by >>30, KB counts by >>10 and
 * >>20, and products and sums saturate at UINT64_MAX instead of wrapping. to_json renders the
 * result.
 */
#include "dedivu_duze/components/hardware.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "common/files.hpp"
#include "common/unicode.hpp"
#include "platform/machine.hpp"

namespace dedivu_duze::hardware {

namespace {

namespace unicode = common::unicode;
using Top = std::vector<std::pair<std::string, std::uint64_t>>;

// Length in bytes of the white-space character at the start of `s`, or 0.
std::size_t space_at(std::string_view s) {
  // An invalid sequence counts as no space, so it ends a run of spaces rather than being skipped.
  auto d = unicode::decode(s);
  return d.valid && unicode::white_space(d.code) ? d.length : 0;
}

// Position of the first white-space character, or npos.
std::size_t find_space(std::string_view s) {
  // Steps one decoded character at a time, so a byte inside a multi-byte character is never taken
  // for a space.
  for (std::size_t i = 0; i < s.size();) {
    auto d = unicode::decode(s.substr(i));
    if (d.valid && unicode::white_space(d.code)) return i;
    i += d.length;
  }
  return std::string_view::npos;
}

std::string_view skip_spaces(std::string_view s) {
  while (!s.empty()) {
    auto n = space_at(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  return s;
}

// The first white-space separated word, or nothing.
std::optional<std::string_view> first_word(std::string_view s) {
  s = skip_spaces(s);
  if (s.empty()) return std::nullopt;
  // With no further space the word runs to the end: "  12 34" gives "12", and "  12" gives "12".
  return s.substr(0, find_space(s));
}

// The `index`th white-space separated word (0-based).
std::optional<std::string_view> word(std::string_view s, std::size_t index) {
  // Each round drops leading spaces and one word: word("a  b c", 1) skips "a", then the spaces,
  // and returns "b". Asking past the last word gives nothing.
  for (;;) {
    s = skip_spaces(s);
    if (s.empty()) return std::nullopt;
    auto end = find_space(s);
    if (index == 0) return s.substr(0, end);
    if (end == std::string_view::npos) return std::nullopt;
    s.remove_prefix(end);
    --index;
  }
}

// Line `index` (0-based) of a text whose lines end in "\n".
std::optional<std::string_view> line(std::string_view text, std::size_t index) {
  // Index 0 always gives a value, the text up to its first newline, which page_size relies on. A
  // trailing newline leaves one empty line after it: line("a\nb\n", 2) is "".
  for (; index > 0; --index) {
    auto eol = text.find('\n');
    if (eol == std::string_view::npos) return std::nullopt;
    text.remove_prefix(eol + 1);
  }
  return text.substr(0, text.find('\n'));
}

// The part after the first occurrence of `sep`.
std::optional<std::string_view> after(std::string_view text, std::string_view sep) {
  auto at = text.find(sep);
  if (at == std::string_view::npos) return std::nullopt;
  return text.substr(at + sep.size());
}

// A decimal or exponent floating-point number, "inf" or "nan", with an optional
// sign, filling the whole text.
std::optional<double> parse_f64(std::string_view text) {
  // from_chars takes no leading '+', so one is dropped here; a second '+' is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // An out-of-range value is still a number: from_chars reports it but leaves
  // v untouched, so give it the infinity or zero it rounds to.
  if (ec == std::errc::result_out_of_range && end == text.data() + text.size()) {
    bool negative = text.front() == '-';
    auto e = text.find_first_of("eE");
    // A '-' after the exponent marker means a negative exponent, so the value underflowed to zero.
    // Otherwise it overflowed: "1e999" gives infinity and "-1e-999" gives -0.0.
    bool tiny = e != std::string_view::npos && text.find('-', e) != std::string_view::npos;
    v = tiny ? 0.0 : HUGE_VAL;
    return negative ? -v : v;
  }
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Whole MB of a float, dropping the fraction; negative and not-a-number give 0,
// too large gives the largest value.
std::uint64_t to_u64(double v) {
  // Written as !(v > 0) so that NaN, which fails every comparison, also gives 0.
  if (!(v > 0)) return 0;
  // 2^64 as a double; anything at or above it has no uint64 value, and 1024.5 below it truncates
  // to 1024.
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

std::uint64_t df_free_gb(const Tool& tool, const std::filesystem::path& path) {
  const std::string& native = path.native();
  // A path that is not valid UTF-8 is not passed on; df then measures the current directory
  // instead.
  auto out = tool("df", {"-k", common::unicode::valid(native) ? native : std::string(".")});
  if (!out) return 0;
  auto kb = df_field(*out, 3);
  // Word 3 of df -k's data line is the available KB, and >>20 turns it into GB: 52428800 KB gives
  // 50.
  return kb ? *kb >> 20 : 0;
}

Занятость from_sample(const platform::machine::Sample& s, const std::filesystem::path& home) {
  Занятость z;
  z.ram_total_mb = s.ram_total >> 20;
  std::uint64_t available_mb = s.ram_available >> 20;
  // Used is total minus available, held at 0 when available reads larger. Free disk comes from
  // free_space_gb, not from the sample.
  z.ram_used_mb = z.ram_total_mb > available_mb ? z.ram_total_mb - available_mb : 0;
  z.ram_compressed_mb = s.ram_compressed >> 20;
  z.swap_used_mb = s.swap_used >> 20;
  z.disk_total_gb = s.disk_total >> 30;
  z.disk_free_gb = free_space_gb(home);
  z.load = s.load;
  std::vector<std::pair<std::string, std::uint64_t>> name_kb;
  name_kb.reserve(s.processes.size());
  for (const auto& p : s.processes) name_kb.emplace_back(p.name, p.rss_kb);
  z.top = heaviest(name_kb);
  return z;
}

}  // namespace

common::json::Json to_json(const Занятость& z) {
  using common::json::Json;
  Json top = Json::array();
  for (const auto& [name, mb] : z.top) top.push_back(Json::array({name, mb}));
  return Json{
      {"ram_total_mb", z.ram_total_mb},
      {"ram_used_mb", z.ram_used_mb},
      {"ram_compressed_mb", z.ram_compressed_mb},
      {"swap_used_mb", z.swap_used_mb},
      {"disk_total_gb", z.disk_total_gb},
      {"disk_free_gb", z.disk_free_gb},
      {"load", std::isfinite(z.load) ? Json(z.load) : Json(nullptr)},
      {"top", std::move(top)},
  };
}

std::optional<std::string> строка(const std::string& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit) {
  return platform::machine::run_tool(program, args, limit);
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Only digits after one optional '+': "-1", " 1" and "1.0" are refused, and a value past
  // UINT64_MAX fails in from_chars and gives nothing.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Trimming drops the newline that ends sysctl's output.
std::optional<std::uint64_t> memsize(std::string_view text) { return parse_u64(unicode::trim(text)); }

std::uint64_t page_size(std::string_view vm_stat) {
  constexpr std::uint64_t fallback = 16384;
  auto first = line(vm_stat, 0);
  // From "…(page size of 16384 bytes)" the word after the phrase is "16384". Without the phrase,
  // or when that word is not a number, 16384 is assumed.
  auto rest = after(*first, "page size of");
  if (!rest) return fallback;
  auto w = first_word(*rest);
  if (!w) return fallback;
  return parse_u64(*w).value_or(fallback);
}

std::uint64_t page_count(std::string_view vm_stat, std::string_view label) {
  while (true) {
    auto eol = vm_stat.find('\n');
    std::string_view l = vm_stat.substr(0, eol);
    // Lines ending in "\r\n" are cut back to their text, so the number still reads.
    if (l.ends_with('\r')) l.remove_suffix(1);
    if (l.starts_with(label)) {
      // The first such line decides, even when its number does not read.
      auto colon = l.find(':');
      if (colon == std::string_view::npos) return 0;
      std::string_view piece = l.substr(colon + 1);
      // Only the text between the first colon and any next colon is read. Trailing dots are
      // dropped, so "Pages free:    12345." gives 12345. A label found on no line gives 0.
      piece = piece.substr(0, piece.find(':'));
      piece = unicode::trim(piece);
      while (piece.ends_with('.')) piece.remove_suffix(1);
      return parse_u64(unicode::trim(piece)).value_or(0);
    }
    if (eol == std::string_view::npos) return 0;
    vm_stat.remove_prefix(eol + 1);
  }
}

std::uint64_t swap_used_mb(std::string_view text) {
  // "total = 2048.00M  used = 1024.50M  free = 1023.50M  (encrypted)"
  auto rest = after(text, "used =");
  if (!rest) return 0;
  auto w = first_word(*rest);
  if (!w) return 0;
  std::string_view figure = *w;
  while (figure.ends_with('M')) figure.remove_suffix(1);
  auto v = parse_f64(figure);
  return v ? to_u64(*v) : 0;
}

double load(std::string_view text) {
  // "{ 1.23 0.98 0.77 }"
  text = unicode::trim(text);
  while (text.starts_with('{')) text.remove_prefix(1);
  auto w = first_word(text);
  if (!w) return 0.0;
  return parse_f64(*w).value_or(0.0);
}

std::optional<std::uint64_t> df_field(std::string_view df, std::size_t index) {
  auto second = line(df, 1);
  if (!second) return std::nullopt;
  auto w = word(*second, index);
  if (!w) return std::nullopt;
  return parse_u64(*w);
}

std::vector<std::pair<std::string, std::uint64_t>> прожорливые(std::string_view ps) {
  // "  1234 /usr/libexec/some tool" per process: resident KB, executable path.
  std::vector<std::pair<std::string, std::uint64_t>> name_kb;
  while (!ps.empty()) {
    auto eol = ps.find('\n');
    std::string_view l = unicode::trim(ps.substr(0, eol));
    // The remainder after this line is taken before any line is skipped, so skipping always moves
    // forward and an unterminated last line is still read.
    ps = eol == std::string_view::npos ? std::string_view() : ps.substr(eol + 1);
    auto split = find_space(l);
    if (split == std::string_view::npos) continue;
    auto kb = parse_u64(l.substr(0, split));
    if (!kb) continue;
    std::string_view command = l.substr(split);
    auto slash = command.rfind('/');
    // Only the part after the last '/' is kept: "  1234 /usr/libexec/some tool" gives ("some
    // tool", 1234). Lines whose first word is not a number are skipped.
    if (slash != std::string_view::npos) command.remove_prefix(slash + 1);
    name_kb.emplace_back(std::string(unicode::trim(command)), *kb);
  }
  return heaviest(name_kb);
}

std::vector<std::pair<std::string, std::uint64_t>> heaviest(
    const std::vector<std::pair<std::string, std::uint64_t>>& name_kb) {
  Top sums;
  for (const auto& entry : name_kb) {
    const auto& [name, kb] = entry;
    // Truncating per process makes sums lower than the total's MB: two 1800 KB processes give 1 +
    // 1 = 2 MB, not 3.
    std::uint64_t mb = kb >> 10;  // each process truncated before summing
    auto same = std::find_if(sums.begin(), sums.end(), [&](const auto& e) { return e.first == entry.first; });
    if (same != sums.end()) same->second = sat_add(same->second, mb);
    else sums.emplace_back(name, mb);
  }
  // The stable sort keeps first-seen order among equal sums; then only the five heaviest names
  // remain.
  std::stable_sort(sums.begin(), sums.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (sums.size() > 5) sums.resize(5);
  return sums;
}

std::optional<Занятость> from_tools(const Tool& tool, const std::string& home) {
  auto mem = tool("sysctl", {"-n", "hw.memsize"});
  // Total memory and vm_stat are required; every later tool that fails leaves its field as
  // default-constructed.
  if (!mem) return std::nullopt;
  auto bytes = memsize(*mem);
  if (!bytes) return std::nullopt;
  auto vm = tool("vm_stat", {});
  if (!vm) return std::nullopt;

  Занятость z;
  z.ram_total_mb = *bytes >> 20;
  const std::uint64_t page = page_size(*vm);
  const std::uint64_t free_pages = page_count(*vm, "Pages free");
  const std::uint64_t inactive_pages = page_count(*vm, "Pages inactive");
  const std::uint64_t compressor_pages = page_count(*vm, "Pages occupied by compressor");

  if (auto swap = tool("sysctl", {"-n", "vm.swapusage"})) z.swap_used_mb = swap_used_mb(*swap);
  if (auto avg = tool("sysctl", {"-n", "vm.loadavg"})) z.load = load(*avg);

  // Available is page size times free plus inactive pages. With 16384-byte pages, 100000 free and
  // 200000 inactive, that is 4915200000 bytes, or 4687 MB; of 16384 MB total, 11697 MB are used.
  const std::uint64_t available_mb = sat_mul(page, sat_add(free_pages, inactive_pages)) >> 20;
  z.ram_used_mb = z.ram_total_mb > available_mb ? z.ram_total_mb - available_mb : 0;
  z.ram_compressed_mb = sat_mul(page, compressor_pages) >> 20;

  if (auto df = tool("df", {"-k", "/System/Volumes/Data"}))
    if (auto kb = df_field(*df, 1)) z.disk_total_gb = *kb >> 20;
  z.disk_free_gb = df_free_gb(tool, home);

  if (auto ps = tool("ps", {"-A", "-o", "rss=,comm="})) z.top = прожорливые(*ps);
  return z;
}

std::uint64_t free_space_gb(const std::filesystem::path& path) {
  // The tool's df answer wins; without tools, available bytes come from the platform, and neither
  // gives 0.
  if (auto tools = platform::machine::system_tools()) return df_free_gb(*tools, path);
  auto bytes = platform::machine::available(path);
  return bytes ? *bytes >> 30 : 0;
}

std::optional<Занятость> занятость(const std::filesystem::path& home) {
  if (auto tools = platform::machine::system_tools()) return from_tools(*tools, home.string());
  auto sample = platform::machine::sample();
  // Without tools a failed sample gives no Занятость at all.
  if (!sample) return std::nullopt;
  return from_sample(*sample, home);
}

}  // namespace dedivu_duze::hardware

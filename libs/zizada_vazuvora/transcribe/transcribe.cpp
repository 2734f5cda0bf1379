#include "zizada_vazuvora/transcribe/transcribe.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/unicode.hpp"
#include "common/unicode_case.hpp"

namespace zizada_vazuvora::transcribe {

namespace {

// The shortest digits that read back to the same double; a whole number keeps
// ".0" so that a reader sees a fraction, and an exponent is written as "1e20"
// and "1e-7" (no "+", no padding).
std::string number(double d) {
  if (!std::isfinite(d)) return "null";
  std::string s = fmt::format("{}", d);
  auto e = s.find('e');
  if (e == std::string::npos) {
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  std::string mantissa = s.substr(0, e);
  std::string_view exp = std::string_view(s).substr(e + 1);
  bool negative = false;
  if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) {
    negative = exp.front() == '-';
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
  return mantissa + "e" + (negative ? "-" : "") + std::string(exp);
}

std::string lowered(std::string_view text) { return common::unicode::lower(common::unicode::trim(text)); }

}  // namespace

std::string to_json(const Transcript& t) {
  std::string out = "{\"segments\":[";
  bool first = true;
  for (const auto& s : t.segments) {
    if (!first) out += ',';
    first = false;
    out += "{\"start\":";
    out += number(s.start);
    out += ",\"end\":";
    out += number(s.end);
    out += ",\"speaker\":";
    out += common::json::compact(common::json::Json(s.speaker));
    out += ",\"text\":";
    out += common::json::compact(common::json::Json(s.text));
    out += '}';
  }
  out += "]}";
  return out;
}

Error Error::ffmpeg(std::string_view text) { return Error(Kind::Ffmpeg, fmt::format("ffmpeg: {}", text)); }
Error Error::service(std::string_view text) {
  return Error(Kind::Service, fmt::format("сервис распознавания: {}", text));
}
Error Error::io(std::string_view error) { return Error(Kind::Io, fmt::format("файловая система: {}", error)); }

Transcriber::~Transcriber() = default;

Pieces parse_whisper_json(std::string_view text) {
  common::json::Value root;
  try {
    root = common::json::parse(text);
  } catch (const common::json::Error& e) {
    throw Error::service(fmt::format("непонятный ответ: {}", e.what()));
  }
  Pieces out;
  const common::json::Value* list = root.is_object() ? root.find("transcription") : nullptr;
  if (!list || list->type != common::json::Value::Type::Array) return out;
  auto is_number = [](const common::json::Value* v) {
    using T = common::json::Value::Type;
    return v && (v->type == T::Signed || v->type == T::Unsigned || v->type == T::Float);
  };
  for (const auto& item : list->items) {
    if (!item.is_object()) continue;
    const auto* offsets = item.find("offsets");
    const auto* text_value = item.find("text");
    if (!offsets || !offsets->is_object() || !text_value || text_value->type != common::json::Value::Type::String)
      continue;
    const auto* from = offsets->find("from");
    const auto* to = offsets->find("to");
    if (!is_number(from) || !is_number(to)) continue;
    out.push_back(Piece{common::json::as_f64(*from) / 1000, common::json::as_f64(*to) / 1000, text_value->string});
  }
  return out;
}

const std::vector<std::string_view> kNoisePhrases{
    "sous-titrage",       "sous-titres",         "subtitles by",        "amara.org",
    "субтитры сделал",    "субтитры создавал",   "продолжение следует", "редактор субтитров",
    "dimatorzok",         "thanks for watching", "спасибо за просмотр", "подписывайтесь на канал",
};

bool on_silence(const Piece& piece, const std::vector<Silence>& silences) {
  constexpr double kTolerance = 0.2;
  return std::any_of(silences.begin(), silences.end(), [&](const Silence& s) {
    return s.start - kTolerance <= piece.start && piece.end <= s.end + kTolerance;
  });
}

std::vector<Segment> keep_pieces(const Pieces& pieces, const std::vector<Silence>& silences, double offset,
                                 const std::string& speaker) {
  std::vector<Segment> out;
  for (const auto& p : pieces) {
    if (common::unicode::trim(p.text).empty()) continue;
    if (on_silence(p, silences)) continue;
    out.push_back(Segment{offset + p.start, offset + p.end, speaker, p.text});
  }
  return out;
}

Transcript finish(std::vector<Segment> segments) {
  std::stable_sort(segments.begin(), segments.end(),
                   [](const Segment& a, const Segment& b) { return std::strong_order(a.start, b.start) < 0; });
  Transcript t;
  std::string last;  // lower-cased text of the last kept segment
  unsigned repeats = 0;
  for (auto& s : segments) {
    std::string l = lowered(s.text);
    if (l.empty()) continue;
    if (std::any_of(kNoisePhrases.begin(), kNoisePhrases.end(),
                    [&](std::string_view phrase) { return l.find(phrase) != std::string::npos; }))
      continue;
    repeats = (!t.segments.empty() && l == last) ? repeats + 1 : 0;
    if (repeats > 1) continue;
    last = std::move(l);
    t.segments.push_back(std::move(s));
  }
  return t;
}

}  // namespace zizada_vazuvora::transcribe

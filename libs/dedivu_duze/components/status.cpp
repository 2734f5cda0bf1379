#include "dedivu_duze/components/status.hpp"

#include <array>

#include <fmt/format.h>

#include "common/unicode.hpp"

namespace dedivu_duze::supervisor {

namespace {
constexpr std::array<std::string_view, 8> kTags{"not-installed", "installing", "ready",     "stopped",
                                                 "starting",      "running",    "unhealthy", "failed"};
constexpr std::array<std::string_view, 8> kNames{"NotInstalled", "Installing", "Ready",     "Stopped",
                                                 "Starting",     "Running",    "Unhealthy", "Failed"};
}  // namespace

std::string_view Status::tag() const { return kTags[static_cast<std::size_t>(kind_)]; }
std::string_view Status::name() const { return kNames[static_cast<std::size_t>(kind_)]; }

common::json::Json Status::to_json() const {
  common::json::Json j = common::json::Json::object();
  j["state"] = std::string(tag());
  if (has_reason()) j["reason"] = reason_;
  return j;
}

std::string Status::debug() const {
  if (!has_reason()) return std::string(name());
  return fmt::format("{} {{ reason: {} }}", name(), debug_quoted(reason_));
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    auto d = common::unicode::decode(text);
    if (!d.valid) {
      out += "\xEF\xBF\xBD";  // U+FFFD
    } else {
      switch (d.code) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (d.code < 0x20 || d.code == 0x7F) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(d.code));
          else out.append(text.substr(0, d.length));
      }
    }
    text.remove_prefix(d.length);
  }
  out += '"';
  return out;
}

}  // namespace dedivu_duze::supervisor

/*
 * Turns a Status into its wire JSON and its debug text by indexing two name tables with the Kind
 * value. A reason is added only for the two kinds that carry one.
 */
#include "dedivu_duze/components/status.hpp"

#include <array>

#include <fmt/format.h>

#include "common/unicode.hpp"

namespace dedivu_duze::supervisor {

namespace {
// Both tables are indexed by the enum's numeric value, so their order must follow the Kind
// declaration exactly, and a new kind needs an entry in each.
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
  // Failed and Unhealthy write their reason even when it is empty.
  if (has_reason()) j["reason"] = reason_;
  return j;
}

std::string Status::debug() const {
  if (!has_reason()) return std::string(name());
  // The doubled braces are literal braces in fmt's syntax.
  return fmt::format("{} {{ reason: {} }}", name(), common::unicode::debug_quoted(reason_));
}

}  // namespace dedivu_duze::supervisor

// A component's status: what the supervisor last knows of it.
//
// Wire form: {"state": "<tag>"} and, for unhealthy and failed, "reason" too.
// Debug text (for people, as the `status` command prints it): the variant name,
// and for the two with a reason `Name { reason: "<escaped>" }`.
#pragma once

#include <string>
#include <string_view>

#include "common/json.hpp"

namespace dedivu_duze::supervisor {

class Status {
 public:
  enum class Kind { NotInstalled, Installing, Ready, Stopped, Starting, Running, Unhealthy, Failed };

  static Status not_installed() { return Status(Kind::NotInstalled); }
  static Status installing() { return Status(Kind::Installing); }
  static Status ready() { return Status(Kind::Ready); }
  static Status stopped() { return Status(Kind::Stopped); }
  static Status starting() { return Status(Kind::Starting); }
  static Status running() { return Status(Kind::Running); }
  static Status unhealthy(std::string reason) { return Status(Kind::Unhealthy, std::move(reason)); }
  static Status failed(std::string reason) { return Status(Kind::Failed, std::move(reason)); }

  Kind kind() const { return kind_; }
  // The reason of Unhealthy and Failed; empty for the others.
  const std::string& reason() const { return reason_; }
  bool has_reason() const { return kind_ == Kind::Unhealthy || kind_ == Kind::Failed; }

  std::string_view tag() const;   // "not-installed", ..., "failed"
  std::string_view name() const;  // "NotInstalled", ..., "Failed"
  common::json::Json to_json() const;
  std::string debug() const;

  bool operator==(const Status&) const = default;

 private:
  explicit Status(Kind k, std::string reason = {}) : kind_(k), reason_(std::move(reason)) {}
  Kind kind_;
  std::string reason_;
};

}  // namespace dedivu_duze::supervisor

// The daemon's shelf of named JSON documents about its state (components,
// logs, spending, machine load, dashboards, schedules, jobs), answered to a
// node's "state" frames. Publishers replace a document whole; readers get a
// copy of the last one put, or null. A document keeps the order its publisher
// gave its members (a value built with sorted keys keeps them sorted). Nothing
// is stored on disk.
//
// Thread-safe: one plain mutex, held only to insert or to look up and copy.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace duvovo_zazi::channel {

class Snapshots {
 public:
  // A new, empty shelf behind a shared owner (the daemon, its publishers and
  // every link session hold one).
  static std::shared_ptr<Snapshots> make();

  // Stores `value` under `name`, replacing whatever was there. A `Json`
  // converts with its members in ascending order.
  void put(std::string name, common::json::OrderedJson value);
  // A copy of the value under `name` (case-sensitive), or null when there is none.
  common::json::OrderedJson get(std::string_view name) const;

 private:
  mutable std::mutex m_;
  std::map<std::string, common::json::OrderedJson, std::less<>> docs_;
};

}  // namespace duvovo_zazi::channel

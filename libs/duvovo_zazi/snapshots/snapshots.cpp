#include "duvovo_zazi/snapshots/snapshots.hpp"

namespace duvovo_zazi::channel {

std::shared_ptr<Snapshots> Snapshots::make() { return std::make_shared<Snapshots>(); }

void Snapshots::put(std::string name, common::json::OrderedJson value) {
  {
    std::lock_guard lock(m_);
    docs_[std::move(name)].swap(value);
  }
  // `value` now holds the replaced document; it is freed here, outside the lock.
}

common::json::OrderedJson Snapshots::get(std::string_view name) const {
  std::lock_guard lock(m_);
  auto it = docs_.find(name);
  return it == docs_.end() ? common::json::OrderedJson() : it->second;
}

}  // namespace duvovo_zazi::channel

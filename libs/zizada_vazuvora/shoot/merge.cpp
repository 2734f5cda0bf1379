#include "zizada_vazuvora/shoot/merge.hpp"

#include <algorithm>

#include "zizada_vazuvora/shoot/folder.hpp"
#include "zizada_vazuvora/shoot/tickets.hpp"

namespace zizada_vazuvora::shoot {

namespace json = common::json;

namespace {

const json::OrderedJson kAbsent;  // null: a key one side lacks

const json::OrderedJson& at(const json::OrderedJson& record, const std::string& key) {
  auto it = record.find(key);
  return it == record.end() ? kAbsent : *it;
}

// One value: the stored one when an answer changed it, else the runner's.
json::OrderedJson pick(const json::OrderedJson& base, const json::OrderedJson& own, const json::OrderedJson& stored,
                       bool& foreign) {
  if (stored == base) return own;
  if (stored != own) foreign = true;
  return stored;
}

}  // namespace

Слияние слить(const json::OrderedJson& база, const json::OrderedJson& своё, const json::OrderedJson& лежит,
              const std::vector<std::string>& списки) {
  Слияние out;
  out.запись = json::OrderedJson::object();
  for (const auto& [key, own] : своё.items()) {
    const auto& base = at(база, key);
    const auto& stored = at(лежит, key);
    const bool by_entry = std::find(списки.begin(), списки.end(), key) != списки.end() && own.is_array() &&
                          base.is_array() && stored.is_array() && stored.size() == base.size();
    if (!by_entry) {
      out.запись[key] = pick(base, own, stored, out.чужое);
      continue;
    }
    // The runner may have grown or cut its list (aligned to another count of
    // shots); entries beyond the base's are its own.
    json::OrderedJson list = json::OrderedJson::array();
    for (std::size_t i = 0; i < own.size(); ++i)
      list.push_back(i < base.size() ? pick(base[i], own[i], stored[i], out.чужое) : own[i]);
    out.запись[key] = std::move(list);
  }
  return out;
}

bool сохранить_слитно(const Хранение& где, json::OrderedJson& запись, json::OrderedJson& база, common::Clock& clock,
                      std::chrono::seconds limit) {
  auto lock = дождаться(где.папка, layout::kОтвет, limit, clock);
  Слияние merged = слить(база, запись, где.прочитать(), где.списки);
  где.записать(merged.запись);
  запись = merged.запись;
  база = std::move(merged.запись);
  return merged.чужое;
}

}  // namespace zizada_vazuvora::shoot

/*
 * Builds and queries the people list and converts it to and from JSON. from_ids makes the first id
 * the owner, with every skill, and each later id a numbered guest with images, video and text. may
 * and refusal both look a person up through the anonymous first(), so the earliest entry with a
 * matching id decides. owner_name reads the first person allowed meetings. read_person and to_json
 * both write skills as lower-case tags.
 */
#include "dedivu_duze/settings/people.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/unicode.hpp"

namespace dedivu_duze::people {

namespace json = common::json;

// Indexes the arrays by the enum's value, so both arrays must keep the order of the Skill
// enumerators.
std::string_view json_name(Skill s) { return kSkillNames[static_cast<std::size_t>(s)]; }
std::string_view label(Skill s) { return kSkillLabels[static_cast<std::size_t>(s)]; }

Person Person::owner(std::string id) {
  return Person{
      std::move(id),
      "хозяин",
      {Skill::Chat, Skill::Meetings, Skill::Images, Skill::Video, Skill::Text, Skill::Dashboards, Skill::Machine}};
}

bool Person::allowed(Skill s) const { return std::find(can.begin(), can.end(), s) != can.end(); }

People People::from_ids(const std::vector<std::string>& ids) {
  People out;
  for (std::size_t j = 0; j < ids.size(); ++j) {
    // Position decides the role. For example, {"a","b","c"} gives owner "a", then "гость 1" for
    // "b" and "гость 2" for "c".
    if (j == 0) out.list.push_back(Person::owner(ids[0]));
    else out.list.push_back(Person{ids[j], fmt::format("гость {}", j), {Skill::Images, Skill::Video, Skill::Text}});
  }
  return out;
}

std::vector<std::string> People::ids() const {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.id);
  return out;
}

namespace {
// A linear scan that returns the first match. A duplicated id is shadowed by its earlier entry.
const Person* first(const People& people, std::string_view id) {
  for (const auto& p : people.list)
    if (p.id == id) return &p;
  return nullptr;
}
}  // namespace

bool People::may(std::string_view id, Skill s) const {
  const Person* p = first(*this, id);
  // An unknown id is never allowed anything.
  return p && p->allowed(s);
}

common::ErrorText People::refusal(std::string_view id, Skill s) const {
  const Person* p = first(*this, id);
  // No text for an unknown id. A known person gets one even when the skill is allowed.
  if (!p) return std::nullopt;
  std::vector<std::string_view> labels;
  for (Skill k : p->can) labels.push_back(label(k));
  // Sorting by byte order makes the listing independent of the order of can. A person with no
  // skills gets "ничего".
  std::sort(labels.begin(), labels.end());
  std::string joined = labels.empty() ? "ничего" : fmt::format("{}", fmt::join(labels, ", "));
  return fmt::format("Это ({}) вам не открыто. Доступно: {}.", label(s), joined);
}

std::optional<std::string> People::owner_name() const {
  for (const auto& p : list) {
    // Only the first person allowed meetings is considered. Later ones are never consulted, even
    // when this one yields nothing.
    if (!p.allowed(Skill::Meetings)) continue;
    std::string name(common::unicode::trim(p.name));
    // A blank name or the default owner name counts as having no real name.
    if (name.empty() || name == "хозяин") return std::nullopt;
    return name;
  }
  return std::nullopt;
}

Person read_person(const json::Value& v) {
  Person p;
  json::Record(v, "struct Person")
      .required("id", [&](const json::Value& x) { p.id = json::as_string(x); })
      .optional("name", [&](const json::Value& x) { p.name = json::as_string(x); })
      .required("can",
                [&](const json::Value& x) {
                  p.can = json::as_list<Skill>(x, [](const json::Value& item) {
                    // The tag's position in this list becomes the Skill. For example, "video" at
                    // position 3 gives Skill::Video, so the list must follow the enum order.
                    return static_cast<Skill>(
                        json::tag(item, {"chat", "meetings", "images", "video", "text", "dashboards", "machine"}));
                  });
                })
      .finish();
  return p;
}

People read_people(const json::Value& v) {
  return People{json::as_list<Person>(v, [](const json::Value& item) { return read_person(item); })};
}

json::OrderedJson to_json(const Person& p) {
  json::OrderedJson can = json::OrderedJson::array();
  // Skills are written in the order stored, duplicates included, using the same names read_person
  // accepts.
  for (Skill s : p.can) can.push_back(json_name(s));
  json::OrderedJson out = json::OrderedJson::object();
  out["id"] = p.id;
  out["name"] = p.name;
  out["can"] = std::move(can);
  return out;
}

json::OrderedJson to_json(const People& people) {
  json::OrderedJson out = json::OrderedJson::array();
  for (const auto& p : people.list) out.push_back(to_json(p));
  return out;
}

}  // namespace dedivu_duze::people

// People known by Telegram user id and what each may ask for.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error_text.hpp"
#include "common/json.hpp"

namespace dedivu_duze::people {

// The order is load-bearing. The enumerator value indexes kSkillNames and kSkillLabels and matches
// the tag list in read_person.
enum class Skill { Chat, Meetings, Images, Video, Text, Dashboards, Machine };

inline constexpr std::array<std::string_view, 7> kSkillNames{"chat", "meetings",   "images", "video",
                                                             "text", "dashboards", "machine"};
inline constexpr std::array<std::string_view, 7> kSkillLabels{"разговор",      "встречи", "картинки",          "ролики",
                                                              "правки текста", "панели",  "управление машиной"};

std::string_view json_name(Skill s);
std::string_view label(Skill s);

// can may hold duplicates or be empty. allowed only tests membership.
struct Person {
  std::string id;
  std::string name;
  std::vector<Skill> can;

  bool operator==(const Person&) const = default;

  static Person owner(std::string id);
  bool allowed(Skill s) const;
};

// Lookups walk list in order, and the first entry with a given id wins.
struct People {
  std::vector<Person> list;

  bool operator==(const People&) const = default;

  static People from_ids(const std::vector<std::string>& ids);
  std::vector<std::string> ids() const;
  bool may(std::string_view id, Skill s) const;
  // Returns no text for an unknown id. Otherwise it names the asked skill and lists the allowed
  // ones sorted.
  common::ErrorText refusal(std::string_view id, Skill s) const;
  // Takes the first person allowed meetings. It yields nothing when that name is blank or the
  // default one.
  std::optional<std::string> owner_name() const;
  bool empty() const { return list.empty(); }
};

// JSON form: an array of {"id", "name", "can"} in that order.
Person read_person(const common::json::Value& v);
People read_people(const common::json::Value& v);
common::json::OrderedJson to_json(const Person& p);
common::json::OrderedJson to_json(const People& p);

}  // namespace dedivu_duze::people

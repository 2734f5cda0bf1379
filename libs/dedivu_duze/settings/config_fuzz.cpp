// Fuzz target: the settings file "ambrel.json" as a person may have edited it,
// and the people list in it (an input that is a JSON list is read as the list
// alone). A record that reads is saved, loaded back as the same record and
// written the same way again; one that does not read is refused with a
// positioned error (or, for bytes that are not UTF-8, with that refusal), and
// the defaults take its place. The permissions asked of a list are those of
// the first entry with the id.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string_view>

#include "common/files.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/settings/config.hpp"
#include "fuzz_check.hpp"

namespace {

namespace config = dedivu_duze::config;
namespace people = dedivu_duze::people;
namespace json = common::json;

void check_people(const people::People& list) {
  auto back = people::read_people(json::parse(json::pretty(people::to_json(list))));
  fuzz::check(back == list, "a people list does not read back");
  for (const auto& p : list.list) {
    auto first = std::find_if(list.list.begin(), list.list.end(), [&](const auto& q) { return q.id == p.id; });
    for (std::size_t s = 0; s < people::kSkillNames.size(); ++s) {
      auto skill = static_cast<people::Skill>(s);
      fuzz::check(list.may(p.id, skill) == first->allowed(skill), "a permission not taken from the first entry");
      fuzz::check(list.refusal(p.id, skill).has_value(), "no refusal text for a listed person");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text(data, size);
  std::string_view body = common::files::skip_bom(text);

  if (body.starts_with('[')) {
    try {
      check_people(people::read_people(json::parse(body)));
    } catch (const json::Error& e) {
      fuzz::positioned(e, body);
    }
    return 0;
  }

  auto file = fuzz::fresh("settings") / "ambrel.json";
  { std::ofstream(file, std::ios::binary) << text; }
  config::Config c;
  try {
    c = config::Config::load(file);
  } catch (const json::Error& e) {
    fuzz::positioned(e, body);
    fuzz::check(config::Config::load_or_default(file) == config::Config::defaults(), "no defaults for a broken file");
    return 0;
  } catch (const std::runtime_error& e) {
    fuzz::check(!common::unicode::valid(text), "a refusal without a place");
    return 0;
  }
  fuzz::check(common::unicode::valid(text), "a file that is not UTF-8 was read");

  std::string written = c.to_text();
  c.save(file);
  auto back = config::Config::load(file);
  fuzz::check(back == c, "saved settings read back different");
  fuzz::check(back.to_text() == written, "saved settings are written differently the second time");
  check_people(c.people);
  check_people(c.who_can());
  return 0;
}

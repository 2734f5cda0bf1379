#include "zizada_vazuvora/scenario/script.hpp"

#include "common/unicode.hpp"

namespace zizada_vazuvora::script {

namespace json = common::json;

Style Style::defaults() {
  return {"clean commercial cinematography, natural motion", "soft daylight, warm highlights, muted shadows",
          "35mm lens, shallow depth of field, steady camera",
          "text overlays, watermarks, distorted hands, extra fingers, warped faces"};
}

bool Style::задан() const {
  for (const std::string* s : {&look, &palette, &camera, &avoid})
    if (!common::unicode::trim(*s).empty()) return true;
  return false;
}

Style read_style(const json::Value& v) {
  Style s;
  json::Record(v, "struct Style")
      .required("look", [&](const json::Value& x) { s.look = json::as_string(x); })
      .required("palette", [&](const json::Value& x) { s.palette = json::as_string(x); })
      .required("camera", [&](const json::Value& x) { s.camera = json::as_string(x); })
      .optional("avoid", [&](const json::Value& x) { s.avoid = json::as_string(x); })
      .finish();
  return s;
}

Character read_character(const json::Value& v) {
  Character c;
  json::Record(v, "struct Character")
      .required("name", [&](const json::Value& x) { c.name = json::as_string(x); })
      .required("appearance", [&](const json::Value& x) { c.appearance = json::as_string(x); })
      .required("wardrobe", [&](const json::Value& x) { c.wardrobe = json::as_string(x); })
      .finish();
  return c;
}

Character character_from_text(std::string_view text) { return read_character(json::parse(text)); }

}  // namespace zizada_vazuvora::script

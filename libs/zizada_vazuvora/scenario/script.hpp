// Records of the reel scenario that a world keeps too: the look of a series
// (`Style`) and a hero (`Character`, also the whole of a world's hero card).
//
// Readers are strict: the value must be an object, a key the record defines
// may appear once, unknown keys are skipped, and the first fault is reported
// as a common::json::Error with its line and column. A document is one value
// with only JSON white space around it; a byte-order mark is not skipped.
#pragma once

#include <string>
#include <string_view>

#include "common/json.hpp"

namespace zizada_vazuvora::script {

// The look of a reel or a series, four English texts.
struct Style {
  std::string look;
  std::string palette;
  std::string camera;
  std::string avoid;

  // The built-in texts, used where a document has no "style" at all.
  static Style defaults();
  // Whether any of the four texts is not blank.
  bool задан() const;
  bool operator==(const Style&) const = default;
};

// A "style" object inside a document: look, palette and camera required,
// avoid the empty text when absent.
Style read_style(const common::json::Value& v);

struct Character {
  std::string name;
  std::string appearance;
  std::string wardrobe;
  bool operator==(const Character&) const = default;
};

Character read_character(const common::json::Value& v);
// A hero card file's whole text.
Character character_from_text(std::string_view text);

}  // namespace zizada_vazuvora::script

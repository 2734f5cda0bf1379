// The model choices: for every task the system hands to a model, its built-in
// default, the priced candidates a person may choose from, and the model the
// owner chose instead.
//
// The choices live in "модели.json" in the state folder, one JSON object
//   {"models": {"<task key>": "<model identifier>", ...}}
// written pretty (two-space indent, keys in ascending byte order, no final line
// feed) by `keep_all` only, and possibly edited by hand. Reading skips leading
// byte-order marks; other top-level keys are ignored; a missing "models" means
// no choices; "models" given twice, a "models" that is not an object of texts,
// a document that is not an object or anything but white space after it make
// the file unreadable; inside the mapping a repeated key keeps its last value.
// Nothing is cached: every lookup reads the file again, so a choice applies at
// once in every process. No lock is taken; the file is replaced atomically, so
// a lookup never sees half a file, and of two concurrent `keep_all` the later
// one wins.
//
// All functions are safe to call from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"

namespace dedivu_duze::models {

namespace fs = std::filesystem;

// A model a person may choose for a task, with its price.
struct Кандидат {
  std::string_view model;  // as the provider names it; may be empty
  std::string_view unit;   // what the price is counted per
  std::string_view note;   // how the model did
  double price = 0;        // US dollars per unit
};

// One task of the built-in table.
struct Known {
  std::string_view key;    // a dotted Russian word pair, matched byte for byte
  std::string_view title;  // short Russian title
  std::string_view description;
  std::string_view default_model;
  std::span<const Кандидат> candidates;  // in the order they are tried and priced
};

// The 17 tasks in table order.
std::span<const Known> table();

// The default model of the task whose key equals `key` exactly, or nothing.
std::optional<std::string> default_model(std::string_view key);

// Task key to model identifier, as stored.
using Saved = std::map<std::string, std::string>;

// state/"модели.json".
fs::path file(const fs::path& state);

// The choices of a file's text (leading byte-order marks skipped). Throws
// common::json::Error with its position when the text is not the file's format.
Saved parse(std::string_view text);
// The file's text for these choices, values as they are.
std::string render(const Saved& choices);

// The stored choices, read now; a missing, unreadable or malformed file gives
// an empty mapping, silently.
Saved saved(const fs::path& state);

// The model for a task: the stored choice trimmed of white space when it is
// not blank (also for a key outside the table), else the task's default, else
// the empty text. Never fails.
std::string name(const fs::path& state, std::string_view key);

// A candidate as the listing hands it out.
struct Предложение {
  std::string model;
  std::string unit;
  std::string note;
  double price = 0;
  bool operator==(const Предложение&) const = default;
};

// One task as the listing shows it.
struct Choice {
  std::string key;
  std::string title;
  std::string description;
  std::string current;  // what `name` gives for the key
  std::string default_model;
  std::vector<Предложение> candidates;
  bool chosen = false;  // the file holds a non-blank choice for the key
};

// One Choice per table row, in table order.
std::vector<Choice> all(const fs::path& state);

// Why `keep_all` stored nothing, or why a request could not be shaped
// (workshop/shaping.hpp); what() is the text shown to people.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Stores the owner's choices from a JSON object of task key to model
// identifier: a table task with a non-blank value gets the trimmed value, a
// table task with a blank value loses its choice, other keys are ignored;
// stored choices absent from the object stay. The whole file is written even
// when nothing changed. Throws Error when the value is not an object of texts
// (the JSON reader's "invalid type: ..." text; nothing is read or written) and
// when the state folder or the file cannot be written. A file that exists but
// cannot be read or parsed counts as no choices and is first set aside
// ("модели.json.unreadable-<seconds>", with a printed line), never written over.
void keep_all(const fs::path& state, const common::json::Json& choices,
              const common::Clock& clock = common::Clock::system());

}  // namespace dedivu_duze::models

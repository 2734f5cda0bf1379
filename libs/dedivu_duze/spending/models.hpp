// The model choices: for every task the system hands to a model, its built-in
// default and the model the owner chose instead.
//
// The choices live in "модели.json" in the state folder, one JSON object
//   {"models": {"<task key>": "<model identifier>", ...}}
// written pretty (two-space indent, keys in ascending byte order, no final line
// feed) by `keep_all` only, and possibly edited by hand. Other top-level keys
// are ignored on reading; a missing "models" means no choices. Nothing is
// cached: every lookup reads the file again, so a choice applies at once in
// every process. No lock is taken; the file is replaced atomically, so a lookup
// never sees half a file, and of two concurrent `keep_all` the later one wins.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace dedivu_duze::models {

namespace fs = std::filesystem;

// One task of the built-in table.
struct Known {
  std::string_view key;    // a dotted Russian word pair, matched byte for byte
  std::string_view title;  // short Russian title
  std::string_view description;
  std::string_view default_model;
};

// The 17 tasks in table order.
std::span<const Known> table();

// The default model of the task whose key equals `key` exactly, or nothing.
std::optional<std::string> default_model(std::string_view key);

// Task key to model identifier, as stored.
using Saved = std::map<std::string, std::string>;

// state_dir()/"модели.json".
fs::path file();

// The stored choices, read now; a missing, unreadable or malformed file gives
// an empty mapping, silently.
Saved saved();

// The model for a task: the stored choice trimmed of white space when it is
// not blank (also for a key outside the table), else the task's default, else
// the empty text. Never fails.
std::string name(std::string_view key);

// Why `keep_all` stored nothing; what() is the text shown to the owner.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Stores the owner's choices from a JSON object of task key to model
// identifier: a table task with a non-blank value gets the trimmed value, a
// table task with a blank value loses its choice, other keys are ignored;
// tasks absent from the object keep their choices. The whole file is written
// even when nothing changed. Throws Error when the value is not an object of
// texts (the JSON reader's "invalid type: ..." text; nothing is read or
// written), when the existing file cannot be read or parsed (it is kept as it
// is, not overwritten), and when the state folder or the file cannot be written.
void keep_all(const common::json::Json& choices);

}  // namespace dedivu_duze::models

// The save of a state record that processes share while each works on its own
// copy: a runner draws for minutes while answers, written by other processes
// under the folder's `.ответ` lock, change the same file. The runner keeps the
// record as it last read or wrote it (the base) beside its own; to save, it
// reads the stored record again under `.ответ` and keeps, field by field and
// for the named lists entry by entry, the stored value wherever it differs
// from the base (an answer set it), its own everywhere else.
//
// It works on the records' JSON forms, so every record kind (a shoot's, a
// casting's) saves through the same code.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"

namespace zizada_vazuvora::shoot {

// How long a save waits for the lock every writer of a shared record holds
// (`.ответ`, folder.hpp).
inline constexpr std::chrono::seconds kЖдатьОтвет{10};

struct Слияние {
  common::json::OrderedJson запись;
  // Something stored was kept over the runner's own, different value.
  bool чужое = false;
};

// `своё` merged with what `лежит` changed against `база`. Keys and their order
// are `своё`'s. The lists named in `списки` merge entry by entry while the
// stored list has the base's length (and is taken whole when its length
// changed); every other value merges whole.
Слияние слить(const common::json::OrderedJson& база, const common::json::OrderedJson& своё,
              const common::json::OrderedJson& лежит, const std::vector<std::string>& списки);

// Where and how one record is kept.
struct Хранение {
  std::filesystem::path папка;                                     // holds the record and `.ответ`
  std::function<common::json::OrderedJson()> прочитать;            // the stored record
  std::function<void(const common::json::OrderedJson&)> записать;  // replaces it
  std::vector<std::string> списки;                                 // per-entry lists
};

// Under `.ответ` of the folder (waited for up to `limit`, then video::Error
// Busy): reads the stored record, merges, writes the result and makes it both
// `запись` and `база`. Returns `чужое` of the merge. The caller must not hold
// `.ответ` itself. The reader's and writer's errors pass through.
bool сохранить_слитно(const Хранение& где, common::json::OrderedJson& запись, common::json::OrderedJson& база,
                      common::Clock& clock, std::chrono::seconds limit);

}  // namespace zizada_vazuvora::shoot

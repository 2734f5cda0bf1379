// Booking what the agent runtime spent by itself (the owner's own chats with
// the agent, which the runtime answers without the daemon), so that the
// spending ledger shows all the money.
//
// The runtime records each conversation as a session transcript file (one JSON
// event per line) in "agents/{agent}/sessions" of its profile folder, and some
// conversations as rows of a `transcript_events` table in SQLite files below
// "agents". Every assistant message with token usage and a cost above zero
// becomes one ledger line (source chat, note "телеграм").
//
// What was booked is remembered in "учтено-раннтаймом.json" in the state folder
// (`Seen`): per session file the byte position up to which it was read, per
// database session the highest sequence number taken. Only complete lines are
// taken: a line still being written is read again, whole, on a later pass. The
// file is replaced atomically. A seen-state file that cannot be read is set
// aside and the pass then only notes where everything stands, booking nothing,
// so that nothing is booked twice; a missing one books everything present.
//
// The daemon's own questions ("agent:{tier}:main") are booked by the agent that
// asks them, so their sessions, as the runtime's session index names them, are
// passed over here (noted as read, never booked).
//
// `collect` is meant for one thread at a time; the others are pure or only
// append to the ledger.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace common {
class Clock;
}
namespace dedivu_duze::spend {
struct Ledger;
}

namespace ambrel_brain::usage {

namespace fs = std::filesystem;

struct Seen {
  std::map<std::string, std::uint64_t> files;   // session file (as displayed) → bytes processed
  std::map<std::string, std::int64_t> события;  // "{database}#{session id}" → highest seq taken

  // {"files", "события"} in any order, either optional, other members ignored,
  // or the list form [files, события]; a member given twice is an error.
  // Throws common::json::Error.
  static Seen parse(std::string_view text);
  // Two-space indent, "files" first, keys ascending, no line feed at the end.
  std::string to_text() const;
  bool operator==(const Seen&) const = default;
};

// "учтено-раннтаймом.json" in the state folder.
fs::path seen_path(const fs::path& state);

// One pass over the runtime profile folder, booking in the ledger of the
// state folder `state` (its lines stamped by `clock`) and remembering there
// what it booked; returns the US dollars booked. Never fails: whatever cannot
// be read is skipped.
double collect(const fs::path& profile, const fs::path& state, const common::Clock& clock);

// Books one transcript event in `ledger` when it is an assistant message with
// usage and a cost above zero; returns the cost booked (0 when none).
double record_line(const dedivu_duze::spend::Ledger& ledger, std::string_view event);

// (input × in + output × out + cache read × cacheRead + input × 1.25 ×
// cacheWrite) / 1e6 at the model's prices; counts that are missing or not
// numbers are 0.
double cost(std::string_view model, const nlohmann::json& usage);

// "anthropic", "openai", "локально" or "неизвестно", from the model name.
std::string_view provider_of(std::string_view model);

}  // namespace ambrel_brain::usage

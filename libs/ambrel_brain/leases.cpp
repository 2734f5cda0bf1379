/*
 * Finds and deletes the leases in the runtime's state database whose holding process is gone.
 * drop_stale locates the database in the profile folder and hands it to drop_stale_at, which
 * checks that state_leases exists, reads every row, judges each payload through holder and a
 * signal-0 probe, and deletes the stale ones by scope and key. Reading ends before any deletion
 * starts. A failure to open the file or prepare a statement returns 0, and a deletion that does
 * not finish is not counted.
 */
#include "ambrel_brain/leases.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "ambrel_brain/runtime.hpp"
#include "ambrel_brain/sqlite_handles.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"

namespace ambrel_brain::leases {

namespace fs = std::filesystem;
namespace json = common::json;

namespace {

using sqlite::Db;
using sqlite::Stmt;

struct Lease {
  std::string scope;
  std::string key;
};

// Only valid UTF-8 text comes back; integers, blobs, NULL and malformed text all read as none.
std::optional<std::string> text_column(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) != SQLITE_TEXT) return std::nullopt;
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  std::string text(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
  if (!common::unicode::valid(text)) return std::nullopt;
  return text;
}

bool stale(const std::optional<std::string>& payload) {
  // A NULL payload arrives here as none and is stale; rows with non-text payloads were filtered
  // out before this call.
  if (!payload) return true;
  auto pid = holder(*payload);
  if (!pid) return true;
  // Signal 0 delivers nothing; only a process that does not exist is dead.
  return ::kill(*pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

std::optional<pid_t> holder(std::string_view payload) {
  json::Value v;
  try {
    v = json::parse(payload);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Each step tolerates a value of the wrong kind, so {"pid":1} or {"owner":{}} give none rather
  // than an error.
  const json::Value* owner = v.is_object() ? v.find("owner") : nullptr;
  const json::Value* pid = owner && owner->is_object() ? owner->find("pid") : nullptr;
  // Only positive pids name one process: 0 and negative values would probe
  // process groups, and values beyond pid_t would wrap onto other processes.
  if (!pid || pid->type != json::Value::Type::Unsigned || pid->unsigned_ == 0 ||
      pid->unsigned_ > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()))
    return std::nullopt;
  // The range check above makes this cast exact; where pid_t is 32 bits, 4294967297 is refused
  // instead of truncating to pid 1.
  return static_cast<pid_t>(pid->unsigned_);
}

std::size_t drop_stale(const fs::path& home, std::string_view profile) {
  fs::path db = runtime::profile_dir(home, profile) / runtime::kStateDatabase;
  std::error_code ec;
  // The error_code form keeps a missing or unreachable path from throwing, and nothing is created
  // when the profile folder is absent.
  if (!fs::is_regular_file(db, ec)) return 0;
  return drop_stale_at(db);
}

std::size_t drop_stale_at(const fs::path& database) {
  Db db;
  // A plain file name, never a URI; the database must exist already.
  if (sqlite3_open_v2(database.c_str(), &db.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 0;

  {
    Stmt count;
    // A database without the table counts nothing and is left unchanged.
    if (sqlite3_prepare_v2(db.db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='state_leases'", -1,
                           &count.s, nullptr) != SQLITE_OK ||
        sqlite3_step(count.s) != SQLITE_ROW || sqlite3_column_int64(count.s, 0) < 1)
      return 0;
  }

  // Stale leases are collected first; the SELECT's statement is released at the end of its block,
  // before any DELETE runs.
  std::vector<Lease> dead;
  {
    Stmt rows;
    if (sqlite3_prepare_v2(db.db, "SELECT scope, lease_key, payload_json FROM state_leases", -1, &rows.s, nullptr) !=
        SQLITE_OK)
      return 0;
    while (sqlite3_step(rows.s) == SQLITE_ROW) {
      auto scope = text_column(rows.s, 0);
      auto key = text_column(rows.s, 1);
      auto payload = text_column(rows.s, 2);
      bool null_payload = sqlite3_column_type(rows.s, 2) == SQLITE_NULL;
      // A row is skipped, neither judged nor counted, when scope or key is not text or the payload
      // is neither text nor NULL, so a row with a blob payload stays.
      if (!scope || !key || (!payload && !null_payload)) continue;  // not (text, text, optional text)
      if (stale(payload)) dead.push_back(Lease{std::move(*scope), std::move(*key)});
    }
  }

  std::size_t dropped = 0;
  Stmt del;
  if (sqlite3_prepare_v2(db.db, "DELETE FROM state_leases WHERE scope = ?1 AND lease_key = ?2", -1, &del.s, nullptr) !=
      SQLITE_OK)
    return 0;
  for (const auto& lease : dead) {
    // Resetting lets the one prepared DELETE serve every lease; SQLITE_TRANSIENT makes SQLite copy
    // the bound text.
    sqlite3_reset(del.s);
    sqlite3_bind_text(del.s, 1, lease.scope.data(), static_cast<int>(lease.scope.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(del.s, 2, lease.key.data(), static_cast<int>(lease.key.size()), SQLITE_TRANSIENT);
    // A DELETE that finishes counts even when it matched no row, so the result is the number of
    // deletions run, not of rows removed.
    if (sqlite3_step(del.s) == SQLITE_DONE) ++dropped;
  }
  return dropped;
}

}  // namespace ambrel_brain::leases

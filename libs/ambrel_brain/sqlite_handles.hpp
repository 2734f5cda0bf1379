// Owners of a SQLite connection and statement for the readers of the
// runtime's databases (internal).
#pragma once

#include <sqlite3.h>

namespace ambrel_brain::sqlite {

// Neither is copyable: a copy would close its handle a second time.
struct Db {
  sqlite3* db = nullptr;
  Db() = default;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db() { sqlite3_close(db); }
};

struct Stmt {
  sqlite3_stmt* s = nullptr;
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(s); }
};

}  // namespace ambrel_brain::sqlite

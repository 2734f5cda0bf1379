// Owners of a SQLite connection and statement for the readers of the
// runtime's databases (internal).
#pragma once

#include <sqlite3.h>

namespace ambrel_brain::sqlite {

struct Db {
  sqlite3* db = nullptr;
  ~Db() { sqlite3_close(db); }
};

struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

}  // namespace ambrel_brain::sqlite

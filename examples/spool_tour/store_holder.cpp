/*
 * Holds SQLite's write lock on a store from construction to destruction.
 */
#include "store_holder.hpp"

#include <sqlite3.h>

StoreHolder::StoreHolder(const std::filesystem::path& store_dir) {
  const std::string db = (store_dir / "spool.db").string();
  if (sqlite3_open_v2(db.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return;
  holding_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
}

StoreHolder::~StoreHolder() {
  if (holding_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  // A failed open can still leave a handle, and closing null does nothing.
  sqlite3_close(db_);
}

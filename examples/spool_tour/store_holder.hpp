// Plays another program that holds an agent's store in a write transaction,
// so that the example can show what a caller sees when the store stays busy.
// Only this part of the example uses SQLite directly; a caller of the library
// never needs to.
#pragma once

#include <filesystem>

struct sqlite3;

class StoreHolder {
 public:
  // Opens <store_dir>/spool.db and takes its write lock (BEGIN IMMEDIATE);
  // holding() says whether that worked.
  explicit StoreHolder(const std::filesystem::path& store_dir);
  ~StoreHolder();
  StoreHolder(const StoreHolder&) = delete;
  StoreHolder& operator=(const StoreHolder&) = delete;

  bool holding() const { return holding_; }

 private:
  sqlite3* db_ = nullptr;
  bool holding_ = false;
};

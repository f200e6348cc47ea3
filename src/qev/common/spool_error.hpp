// The error value of every spool operation.
//
// Its kinds stay apart so a caller can tell a busy database from a refused
// identifier: a failure SQLite reported (codes and message kept as SQLite
// gave them), a file-system failure while creating the store directory (the
// operating-system error unchanged), a usage failure of the SQL layer, an
// agent identifier that is not acceptable as a path component, and a base
// path that cannot name a directory at all. The predicates answer what a
// caller decides on, so no caller needs SQLite's codes:
//
//   is_busy()          other writers held the store for the whole budget:
//                      nothing changed, try again later
//   is_rejected_id()   the agent identifier is not acceptable: nothing was
//                      touched, and the same call will always fail
//   is_invalid_base()  the base path cannot name a directory: likewise
//   outcome_unknown()  the write may still take effect (see spool.hpp): do
//                      not simply repeat an enqueue so reported
//
// Example:
//   auto queued = qev::common::spool::spool_message("bob", "alice", "hi", base);
//   if (!queued && queued.error().is_busy()) {
//     // the store stayed busy for the whole budget; nothing was queued
//   } else if (!queued) {
//     std::cerr << queued.error() << '\n';  // the same text as diagnostic()
//   }
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>
#include <variant>

#include "qev/common/id_validate.hpp"
#include "qev/common/sql_failure.hpp"

namespace qev::common::spool {

namespace spool_internal {
struct OutcomeUnknown;
}  // namespace spool_internal

struct FileSystemFailure {
  std::error_code code;
  std::filesystem::path path;  // the directory that could not be created
};

// A base path refused before any file-system access: one holding a NUL byte,
// which the operating system would take as the end of the path, so that the
// directories made would be named by the part before it.
struct InvalidBase {
  std::filesystem::path base;  // as given
};

// A refused agent identifier: common::id_validate's rejection, which carries
// the identifier as the caller gave it.
using RejectedId = id_validate::Rejected;

class SpoolError {
 public:
  using Detail =
      std::variant<SqliteFailure, FileSystemFailure, UsageFailure, RejectedId, InvalidBase>;

  // Implicit, so the database layer's error can be returned where a
  // SpoolError is expected.
  SpoolError(const std::variant<SqliteFailure, UsageFailure>&
                 error);  // NOLINT(google-explicit-constructor)
  SpoolError(SqliteFailure failure) : detail_(std::move(failure)) {}
  SpoolError(UsageFailure failure) : detail_(std::move(failure)) {}
  SpoolError(FileSystemFailure failure) : detail_(std::move(failure)) {}
  SpoolError(RejectedId rejected) : detail_(std::move(rejected)) {}
  SpoolError(InvalidBase invalid) : detail_(std::move(invalid)) {}

  const Detail& detail() const { return detail_; }

  // The kind held, or null: e.g. error.as<SqliteFailure>().
  template <class T>
  const T* as() const {
    return std::get_if<T>(&detail_);
  }

  // One line naming the kind and its particulars: the text of diagnostic()
  // and operator<<.
  std::string message() const;

  // SQLite's busy failure: other connections held the store for the whole
  // budget of the operation (see spool.hpp). Nothing changed.
  bool is_busy() const;

  // The agent identifier was refused (common::id_validate) before anything
  // was touched.
  bool is_rejected_id() const { return as<RejectedId>() != nullptr; }

  // The base path was refused (InvalidBase) before anything was touched.
  bool is_invalid_base() const { return as<InvalidBase>() != nullptr; }

  // True when the operation failed at its commit and it could not be made
  // sure that nothing of the write stays in the store: it may still take
  // effect when the store is next opened on its own (see spool.hpp). False
  // for every other failure, which changed nothing.
  bool outcome_unknown() const { return outcome_unknown_; }

 private:
  // Only the spool's own commit handling sets it.
  friend struct spool_internal::OutcomeUnknown;

  Detail detail_;
  bool outcome_unknown_ = false;
};

// message(); operator<< writes the same text.
std::string diagnostic(const SpoolError& error);
std::ostream& operator<<(std::ostream& out, const SpoolError& error);

}  // namespace qev::common::spool

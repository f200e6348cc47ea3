// The error value of every spool operation.
//
// A caller decides on the predicates, never on SQLite's codes. Each failure
// a caller can act on has one; they exclude each other, except
// outcome_unknown(), which can come with any failure of a write's commit:
//
//   predicate              holds when                       a caller should
//   is_busy()              other writers held the store     try again later;
//                          for the whole 5000 ms budget     nothing changed
//   is_rejected_id()       the agent identifier is not      fix the identifier;
//                          1 to 64 of A-Z a-z 0-9 - _       the same call
//                                                           always fails
//   is_rejected_sender()   the sender holds a line feed,    fix the sender;
//                          a carriage return or a NUL, so   likewise
//                          it could not be read back as
//                          the one header line
//   is_invalid_base()      the base path cannot name a      fix the path;
//                          directory: it holds a NUL byte   likewise
//                          or is not valid text
//   is_unwritable_base()   the file system refused the      choose a base the
//                          store's place: a plain file      program may write,
//                          where a folder must be, a        or fix it (remove
//                          folder the program may not       the entry); fails
//                          write, a read-only file          again until then
//                          system, or an entry that is
//                          not a regular file (a folder,
//                          a link, a FIFO) at one of the
//                          store's names: spool.db and
//                          its -wal, -shm and -journal
//   is_disk_full()         the disk (or the quota) had no   free space, then try
//                          room: for the store's folder,    again; nothing
//                          one of its files or a write      changed
//   is_out_of_handles()    the process (or the system)      close files or raise
//                          had no file handle left to       the limit (ulimit
//                          open one of the store's files    -n), then try again;
//                                                           nothing changed
//   is_corrupt()           the store is not a spool store:  see A damaged store
//                          not a database, damaged, or      below; trying again
//                          holding a value the spool never  fails again
//                          writes (the message names its
//                          row: "...: row 7: column 2
//                          (body) holds a blob, ...")
//   outcome_unknown()      the write may still take effect  do not simply repeat
//                          (see spool.hpp)                  an enqueue; look
//                                                           with peek_all()
//   none of them           an I/O error of the disk, or a   report message();
//                          defect of the library            nothing changed
//
// Only the checks of the identifier, the sender and the base come before
// any file-system access; every other failure happened on the way.
//
// A damaged store. A row the message names holds a value of another type
// than the spool writes (other software wrote it): set it right in place,
// keeping the message, e.g. with the sqlite3 tool on base/<agent>/spool.db:
//   UPDATE messages SET from_id = CAST(from_id AS TEXT), body = CAST(body AS
//   TEXT), created_at = CAST(created_at AS INTEGER) WHERE id = 7
// Otherwise the file is damaged. The store is spool.db together with its log
// spool.db-wal, its index spool.db-shm and, after a crash in rollback mode,
// its journal spool.db-journal: the newest messages may live in the log
// alone, even when no program has the store open, so never move or delete
// spool.db alone. With no program using the store, move all of them that are
// there together into another folder: the next operation starts a new, empty
// store, and the files moved keep every message that could still be read
// (the sqlite3 tool reads them there, e.g. with .dump).
//
// Example:
//   auto queued = qev::common::spool::spool_message("bob", "alice", "hi", base);
//   if (!queued && queued.error().is_busy()) {
//     // the store stayed busy for the whole budget; nothing was queued
//   } else if (!queued && queued.error().is_rejected_sender()) {
//     // a sender holding a line break could forge the delivery header
//   } else if (!queued) {
//     // the same text as qev::diagnostic(queued.error())
//     std::cerr << queued.error() << '\n';
//   }
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "qev/common/id_validate.hpp"
#include "qev/common/sql_failure.hpp"

namespace qev::common::spool {

// The file system refused to create the store directory (the error of the
// operating system, unchanged).
struct FileSystemFailure {
  std::error_code code;
  std::filesystem::path path;  // the directory that could not be created
};

// A base path refused before any file-system access: one holding a NUL byte,
// which the operating system would take as the end of the path, so that the
// directories made would be named by the part before it; or one that is not
// valid text (UTF-8 on POSIX, UTF-16 on Windows), whose store SQLite could
// not be given the name of.
struct InvalidBase {
  std::filesystem::path base;  // as given
};

// A sender refused before any file-system access: one holding a line feed, a
// carriage return or a NUL byte. A drain hands a message out as
// "__REPLY_TO__:<sender>", a line feed and the body (spool.hpp), so such a
// sender could add header lines of its own.
struct RejectedSender {
  std::string sender;  // as given
};

// A use of the store that the library's database layer refused before SQLite
// could act on it. `message` says what was refused, as "SQL usage failure:
// <what>: <particulars>". `stored_value` is set when it was a value read from
// the store, of a type the spool never writes there: the store was changed by
// other software (is_corrupt() holds). Otherwise it is a defect of the
// library.
struct UsageFailure {
  std::string message;
  bool stored_value = false;
};

class SpoolError {
 public:
  using Detail = std::variant<SqliteFailure, FileSystemFailure, UsageFailure, id_validate::Rejected,
                              RejectedSender, InvalidBase>;

  // A failure of the kind `detail`; `outcome_unknown` as outcome_unknown()
  // reports it. The library makes these; a caller may make one to try its
  // own handling.
  explicit SpoolError(Detail detail, bool outcome_unknown = false)
      : detail_(std::move(detail)), outcome_unknown_(outcome_unknown) {}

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
  bool is_rejected_id() const { return as<id_validate::Rejected>() != nullptr; }

  // The sender was refused (RejectedSender) before anything was touched.
  bool is_rejected_sender() const { return as<RejectedSender>() != nullptr; }

  // The base path was refused (InvalidBase) before anything was touched.
  bool is_invalid_base() const { return as<InvalidBase>() != nullptr; }

  // The file system refused the store's place: the store directory could not
  // be created (a plain file on the way, no permission, a read-only file
  // system), or SQLite could not open or write the store's files (SQLite's
  // codes 3, 8 and 14), among them an entry at one of the store's names
  // (spool.db, spool.db-wal, spool.db-shm, spool.db-journal) that is not a
  // regular file: a folder, a link, a FIFO or another special file. Never
  // when the cause was no room (is_disk_full()) or no file handle left
  // (is_out_of_handles()).
  bool is_unwritable_base() const;

  // The disk, or the user's quota, had no room: SQLite's code 13, or the
  // system's answer of no space or of a quota used up behind a file that could
  // not be created or opened (the store directory, the database, its log,
  // shared index or journal) or behind an I/O error of a write.
  bool is_disk_full() const;

  // The process, or the whole system, had no file handle left: the system's
  // answer behind the store directory, or a store file that could not be
  // opened (SQLite's code 14) or used.
  bool is_out_of_handles() const;

  // The store file is not a spool store: not a database or a damaged one
  // (SQLite's codes 26 and 11), or holding a value of a type the spool never
  // writes (UsageFailure::stored_value).
  bool is_corrupt() const;

  // True when the operation failed at its commit and it could not be made
  // sure that nothing of the write stays in the store: it may still take
  // effect when the store is next opened on its own (see spool.hpp). False
  // for every other failure, which changed nothing.
  bool outcome_unknown() const { return outcome_unknown_; }

 private:
  Detail detail_;
  bool outcome_unknown_ = false;
};

// message(); operator<< writes the same text.
std::string diagnostic(const SpoolError& error);
std::ostream& operator<<(std::ostream& out, const SpoolError& error);

}  // namespace qev::common::spool

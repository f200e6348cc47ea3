// The SQLite file layer the spool opens its stores with: the one any store
// would be opened with (platform::sqlite_vfs_for_long_paths()), except that
// an existing log file is opened without asking to create it and a store
// whose files are not regular files is not opened at all.
//
// SQLite syncs the store directory once per connection, at the first sync of
// a log it opened with the create flag, because it cannot tell whether it
// just created that file. Every spool operation is a new connection, so every
// write paid that directory sync inside its commit, while it held the write
// lock and every other writer waited. The spool keeps its log file for good
// (it checkpoints by truncating it and never on close), so the file nearly
// always exists already: opened without the create flag, SQLite skips the
// directory sync, and the first writer that finds the log unmarked syncs the
// directory itself before it queues for the lock, then marks the log so that
// later writers skip it (see Store in spool.hpp). The durability is the same,
// and a write costs one sync instead of two. A log that does not exist yet is created as
// before, directory sync included.
//
// It also refuses to open a store whose database, log, shared-memory index or
// rollback journal ("spool.db", "-wal", "-shm", "-journal") is anything but
// a regular file or absent: a symbolic link (SQLITE_CANTOPEN_SYMLINK), a
// directory (SQLITE_CANTOPEN_ISDIR) or a FIFO, device or socket
// (SQLITE_CANTOPEN). SQLite itself would wait forever on a FIFO it cannot
// open for writing, and on any FIFO at the journal's name, which it opens
// read-only. The entries are looked at when the database is opened, so one
// put there later, while a connection is being set up, is not seen; a
// journal, and a super-journal that a leftover journal names (anywhere), are
// looked at again whenever SQLite opens them.
//
// It counts, per file, the writes that reached the wrapped layer, so that a
// failed commit can be told apart from one that may have left frames in the
// log (see wrote_since()).
//
// The first connection to an idle store finds no live index of the log and
// rebuilds it, reading the whole log one frame at a time: about one system
// call per frame, most of an operation's system calls. It does that holding
// the index's write and recovery locks exclusively, and nothing writes the
// log without the write lock, so the log cannot change meanwhile; this layer
// then reads it in 256 KiB pieces and hands SQLite each frame from them.
// Outside that, every read goes to the file as SQLite asks. Which locks a
// rebuild takes is the SQLite release's own affair, so the layer reads ahead
// only on the release the library was built with: a program that links
// another SQLite (a system libsqlite3 met first on its link line) runs the
// store on that one, with every read as SQLite asks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

struct sqlite3;

namespace qev::common::spool {

// The name of that layer, registered on first use; null when it could not be
// registered, and then Connection::open's usual layer is used.
const char* store_vfs();

// Whether a writer on `db` must sync the store directory itself for the name
// of the store's log to survive a crash. False only when SQLite will do it:
// this layer opened the connection's log with the create flag, or `db` is
// not opened through this layer (the layer it wraps always passes the flag).
// True when the log was opened without the create flag, and when `db` has no
// log open: SQLite opens it lazily, at the first read, and an existing one is
// then opened without the flag.
//
// The answer is read from the connection's own log file object, where the
// layer notes how it opened it, so connections never see each other's. SQLite
// keeps a connection's log open until the connection closes (a peer deletes
// the log only when no other connection has the store open), so once the log
// is open the answer holds for the rest of the connection's life.
bool log_needs_directory_sync(sqlite3* db);

// Why an open through this layer failed, as the layer learnt it on this
// thread: the system's reason for a file it or SQLite could not create or
// open (which SQLite's own error number can hide: it tries again read-only
// and keeps the second answer), or why it refused the entry at one of the
// store's names (std::errc::is_a_directory, too_many_symbolic_link_levels
// for a link, platform::FileErrc::not_regular_file); `file` is that name.
struct OpenFailure {
  std::error_code cause;
  std::string file;
};

// The reason noted for this thread's last failed open, if any, and forgets
// it. A connection opening its database forgets the last one too, so the
// answer belongs to a failure of the connection opened since.
std::optional<OpenFailure> take_open_failure();

// Whether the SQLite this process calls is the release the library was
// compiled against (its source id, which names the exact sources), checked
// once per process.
bool sqlite_is_built_release();

// Whether the layer reads a log ahead while its index is rebuilt: only on the
// release the library was built with (sqlite_is_built_release()).
bool log_read_ahead_on();

// A moment on the clock of the writes this layer passes on: write_clock()
// taken at the start of a transaction, wrote_since() asked after it failed.
// A transaction during which no write of `db` to its database file or to its
// log (or rollback journal) reached the disk's layer left no frame in the log
// and, in rollback mode, the database file untouched: it took no effect and
// cannot take one later. False for a connection not opened through this layer.
std::uint64_t write_clock();
bool wrote_since(sqlite3* db, std::uint64_t moment);

}  // namespace qev::common::spool

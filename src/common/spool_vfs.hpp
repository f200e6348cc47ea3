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
// directory sync, and the writer syncs the directory itself before it queues
// for the lock (see spool.cpp). The durability is the same, the time under
// the lock one sync shorter. A log that does not exist yet is created as
// before, directory sync included.
//
// It also refuses to open a store whose database, log or shared-memory index
// ("spool.db", "-wal", "-shm") is anything but a regular file or absent: a
// symbolic link (SQLITE_CANTOPEN_SYMLINK), a directory (SQLITE_CANTOPEN_ISDIR)
// or a FIFO, device or socket (SQLITE_CANTOPEN). SQLite itself would wait
// forever on a FIFO it cannot open for writing. The entries are looked at
// when the database is opened, so one put there later, while a connection
// is being set up, is not seen.
#pragma once

namespace common::spool {

// The name of that layer, registered on first use; null when it could not be
// registered, and then Connection::open's usual layer is used.
const char* store_vfs();

// Whether the last log this thread opened through that layer already existed
// and was opened without the create flag, so SQLite will not sync the
// directory for it; reset by forget_log_open(). A connection is used by one
// thread only, so after open_spool this describes that connection's log.
bool log_opened_without_create();
void forget_log_open();

}  // namespace common::spool

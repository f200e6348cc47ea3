// What the platform layer makes of what Windows file systems answer: a
// reparse point's tag (is the entry a link, a special file, or the file it
// presents) and an error of a directory flush (not offered, or failed). The
// decisions are pure functions, checked here against real tag values and
// error numbers on every target: Wine makes no reparse point and flushes
// every directory, so no Windows run would meet most of these answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <ios>

#include "qev/platform/internal/dir_sync.hpp"
#include "qev/platform/internal/directory_entry.hpp"

namespace {

using qev::platform::EntryKind;

struct TagCase {
  std::uint32_t tag;
  const char* name;  // as winnt.h names it
  EntryKind kind;    // what the entry is; `presented` for the file itself
};

// Stands for "the regular file or directory the attributes describe".
constexpr EntryKind presented = EntryKind::absent;

constexpr TagCase kTags[] = {
    // Name surrogates: opening the name opens something else.
    {0xA000000C, "IO_REPARSE_TAG_SYMLINK", EntryKind::link},
    {0xA0000003, "IO_REPARSE_TAG_MOUNT_POINT (junction, mount point)", EntryKind::link},
    {0xA000001D, "IO_REPARSE_TAG_LX_SYMLINK", EntryKind::link},
    {0xA0000019, "IO_REPARSE_TAG_GLOBAL_REPARSE", EntryKind::link},
    {0xA0000010, "IO_REPARSE_TAG_IIS_CACHE", EntryKind::link},
    // Special files: a socket, a FIFO, device nodes.
    {0x80000023, "IO_REPARSE_TAG_AF_UNIX", EntryKind::other},
    {0x80000024, "IO_REPARSE_TAG_LX_FIFO", EntryKind::other},
    {0x80000025, "IO_REPARSE_TAG_LX_CHR", EntryKind::other},
    {0x80000026, "IO_REPARSE_TAG_LX_BLK", EntryKind::other},
    // The file or folder itself, served by a filter of the file system.
    {0x9000001A, "IO_REPARSE_TAG_CLOUD (files on demand)", presented},
    {0x9000101A, "IO_REPARSE_TAG_CLOUD_1", presented},
    {0x9000501A, "IO_REPARSE_TAG_CLOUD_5", presented},
    {0x9000F01A, "IO_REPARSE_TAG_CLOUD_F", presented},
    {0x80000013, "IO_REPARSE_TAG_DEDUP", presented},
    {0x80000017, "IO_REPARSE_TAG_WOF (system-compressed)", presented},
    {0x9000001C, "IO_REPARSE_TAG_PROJFS", presented},
    {0x80000012, "IO_REPARSE_TAG_DFSR", presented},
    {0xC0000004, "IO_REPARSE_TAG_HSM", presented},
    {0x8000001B, "IO_REPARSE_TAG_APPEXECLINK", presented},
    {0x80000021, "IO_REPARSE_TAG_ONEDRIVE", presented},
};

TEST(WindowsReparseTag, OnlyNameSurrogatesAreLinksAndOtherTagsAreWhatTheyPresent) {
  for (const TagCase& c : kTags) {
    for (const EntryKind attributes : {EntryKind::regular, EntryKind::directory}) {
      SCOPED_TRACE(testing::Message() << c.name << " 0x" << std::hex << c.tag << " on a "
                                      << (attributes == EntryKind::regular ? "file" : "directory"));
      const EntryKind expected = c.kind == presented ? attributes : c.kind;
      EXPECT_EQ(qev::platform::reparse_tag_kind(c.tag, attributes), expected);
    }
  }
}

// The kind an open handle or a listing gives from the attributes and the
// tag: the tag counts only on a reparse point, and a reparse point that is
// no name surrogate is the file, folder or device its attributes describe.
TEST(WindowsReparseTag, AttributesWithTheTagSayWhatAnEntryIs) {
  constexpr std::uint32_t kArchive = 0x20, kDirectory = 0x10, kDevice = 0x40;
  constexpr std::uint32_t kReparse = 0x400, kOffline = 0x1000, kRecallOnOpen = 0x40000;
  constexpr std::uint32_t kSymlink = 0xA000000C, kJunction = 0xA0000003;
  constexpr std::uint32_t kCloud = 0x9000001A, kDedup = 0x80000013, kAfUnix = 0x80000023;
  struct AttributesCase {
    std::uint32_t attributes;
    std::uint32_t tag;
    const char* name;
    EntryKind kind;
  };
  constexpr AttributesCase kCases[] = {
      {kArchive, 0, "plain file", EntryKind::regular},
      {0, 0, "file with no attribute set", EntryKind::regular},
      {kDirectory, 0, "plain directory", EntryKind::directory},
      {kDevice, 0, "device", EntryKind::other},
      // A stale tag value without the reparse attribute means nothing.
      {kArchive, kSymlink, "plain file, stray tag", EntryKind::regular},
      {kDirectory, kJunction, "plain directory, stray tag", EntryKind::directory},
      {kArchive | kReparse, kSymlink, "file symbolic link", EntryKind::link},
      {kDirectory | kReparse, kSymlink, "directory symbolic link", EntryKind::link},
      {kDirectory | kReparse, kJunction, "junction", EntryKind::link},
      {kArchive | kReparse, kAfUnix, "socket", EntryKind::other},
      {kArchive | kReparse | kOffline | kRecallOnOpen, kCloud, "cloud placeholder file",
       EntryKind::regular},
      {kDirectory | kReparse, kCloud, "cloud folder", EntryKind::directory},
      {kArchive | kReparse, kDedup, "deduplicated file", EntryKind::regular},
  };
  for (const AttributesCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qev::platform::attributes_kind(c.attributes, c.tag), c.kind);
  }
}

TEST(WindowsDirectoryFlush, OnlyANoSuchRequestAnswerIsNotOfferedAndNoFailedFlushPasses) {
  using qev::platform::DirectoryFlushError;
  using qev::platform::DirectoryFlushStep;
  constexpr auto not_offered = DirectoryFlushError::not_offered;
  constexpr auto failed = DirectoryFlushError::failed;
  struct ErrorCase {
    std::uint32_t error;
    const char* name;
    DirectoryFlushError at_open;
    DirectoryFlushError at_flush;
  };
  constexpr ErrorCase kErrors[] = {
      {1, "ERROR_INVALID_FUNCTION", not_offered, not_offered},
      {50, "ERROR_NOT_SUPPORTED", not_offered, not_offered},
      {87, "ERROR_INVALID_PARAMETER", not_offered, not_offered},
      // A handle that may write was granted, and the flush still refused.
      {5, "ERROR_ACCESS_DENIED", not_offered, failed},
      {2, "ERROR_FILE_NOT_FOUND", failed, failed},
      {3, "ERROR_PATH_NOT_FOUND", failed, failed},
      {19, "ERROR_WRITE_PROTECT", failed, failed},
      {21, "ERROR_NOT_READY", failed, failed},
      {23, "ERROR_CRC", failed, failed},
      {32, "ERROR_SHARING_VIOLATION", failed, failed},
      {112, "ERROR_DISK_FULL", failed, failed},
      {1117, "ERROR_IO_DEVICE", failed, failed},
      {64, "ERROR_NETNAME_DELETED", failed, failed},
      {1006, "ERROR_FILE_INVALID", failed, failed},
  };
  for (const ErrorCase& c : kErrors) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qev::platform::directory_flush_error(DirectoryFlushStep::open, c.error), c.at_open);
    EXPECT_EQ(qev::platform::directory_flush_error(DirectoryFlushStep::flush, c.error), c.at_flush);
  }
}

}  // namespace

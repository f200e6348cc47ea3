// What a report says about the machine it came from: the operating system
// and its version (under Wine, that it is Wine and Wine's version), the
// processor architecture, and the type of the file system under a directory.
// None of these can fail: a fact the system does not give is "unknown",
// followed by why when there is a reason.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qev::selfcheck::platform {

struct SystemFacts {
  std::string os_name;     // "Linux", "Windows"
  std::string os_version;  // "6.1.0-18-amd64", "10.0.19045"
  // Set when this Windows program runs under Wine: Wine's version, and the
  // system Wine runs on ("Linux 6.1.0-18-amd64").
  std::optional<std::string> wine_version;
  std::optional<std::string> wine_host;
  std::string arch;  // the machine's: "x86_64", "aarch64", "arm64", ...
};

// Read afresh on every call.
SystemFacts system_facts();

// The type of the file system that holds `dir`, as the system names it:
// "tmpfs", "ext2/ext3/ext4", "btrfs", "nfs" on Linux (from statfs's magic
// number; one it does not know is "unknown (0x...)"), "NTFS", "FAT32",
// "exFAT" on Windows (GetVolumeInformationW), where a network drive adds
// ", network". "unknown (why)" when the system cannot tell.
std::string file_system_type(const std::filesystem::path& dir);

}  // namespace qev::selfcheck::platform

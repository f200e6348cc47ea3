#include "selfcheck/platform/system_facts.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/utsname.h>
#endif
#ifdef __linux__
#include <sys/vfs.h>
#endif

#include "qev/platform/internal/file_error.hpp"
#include "qev/platform/internal/path.hpp"

namespace qev::selfcheck::platform {

namespace {

std::string unknown(std::string_view why) {
  return why.empty() ? std::string("unknown") : "unknown (" + std::string(why) + ")";
}

[[maybe_unused]] std::string hex(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), kDigits[value % 16]);
    value /= 16;
  } while (value != 0);
  return "0x" + text;
}

#ifdef _WIN32

// The version Windows itself reports; GetVersionExW would give the version
// of the program's manifest instead.
std::string windows_version() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto get_version = ntdll == nullptr ? nullptr
                                      : reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(
                                            GetProcAddress(ntdll, "RtlGetVersion")));
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (get_version == nullptr || get_version(&info) != 0) return unknown("RtlGetVersion failed");
  return std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
         std::to_string(info.dwBuildNumber);
}

// Wine's ntdll says which Wine it is and what it runs on; Windows has
// neither export.
void add_wine(SystemFacts& facts) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return;
  using VersionFn = const char*(__cdecl*)();
  using HostFn = void(__cdecl*)(const char**, const char**);
  auto version = reinterpret_cast<VersionFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")));
  if (version == nullptr) return;
  const char* text = version();
  facts.wine_version = text != nullptr ? std::string(text) : unknown("");
  auto host = reinterpret_cast<HostFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_host_version")));
  const char* sysname = nullptr;
  const char* release = nullptr;
  if (host != nullptr) host(&sysname, &release);
  if (sysname != nullptr && release != nullptr) {
    facts.wine_host = std::string(sysname) + " " + release;
  } else {
    facts.wine_host = unknown("");
  }
}

std::string windows_arch() {
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "x86_64";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return "arm64";
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "x86";
    default:
      return unknown("processor architecture " + std::to_string(info.wProcessorArchitecture));
  }
}

std::string last_error_text() {
  return qev::platform::last_windows_error().message();
}

#else

#ifdef __linux__
struct FileSystemMagic {
  std::uint64_t magic;
  std::string_view name;
};

// statfs's f_type values (linux/magic.h and the file systems' own sources).
constexpr FileSystemMagic kFileSystems[] = {
    {0x01021994, "tmpfs"},    {0xEF53, "ext2/ext3/ext4"}, {0x9123683E, "btrfs"},
    {0x58465342, "xfs"},      {0x2FC12FC1, "zfs"},        {0xF2F52010, "f2fs"},
    {0x6969, "nfs"},          {0xFF534D42, "cifs"},       {0xFE534D42, "smb2"},
    {0x517B, "smb"},          {0x65735546, "fuse"},       {0x794C7630, "overlayfs"},
    {0x858458F6, "ramfs"},    {0x01021997, "9p"},         {0x4D44, "vfat"},
    {0x2011BAB0, "exfat"},    {0x5346544E, "ntfs"},       {0x7366746E, "ntfs3"},
    {0x73717368, "squashfs"}, {0x9FA0, "proc"},           {0x62656572, "sysfs"},
    {0x1373, "devfs"},        {0x3153464A, "jfs"},        {0x52654973, "reiserfs"},
    {0xCA451A4E, "bcachefs"}, {0x00C36400, "ceph"},       {0x564C, "ncpfs"},
    {0x6E736673, "nsfs"},     {0xF15F, "ecryptfs"},       {0x65735543, "fusectl"},
    {0x27E0EB, "cgroup"},     {0x63677270, "cgroup2"},    {0x9660, "isofs"},
    {0x15013346, "udf"},      {0x47504653, "gpfs"},       {0x0BD00BD0, "lustre"},
};
#endif

#endif

}  // namespace

SystemFacts system_facts() {
  SystemFacts facts;
#ifdef _WIN32
  facts.os_name = "Windows";
  facts.os_version = windows_version();
  add_wine(facts);
  facts.arch = windows_arch();
#else
  utsname names{};
  if (uname(&names) == 0) {
    facts.os_name = names.sysname;
    facts.os_version = names.release;
    facts.arch = names.machine;
  } else {
    const std::string why = qev::platform::last_errno().message();
    facts.os_name = unknown(why);
    facts.os_version = unknown(why);
    facts.arch = unknown(why);
  }
#endif
  return facts;
}

std::string file_system_type(const std::filesystem::path& dir) {
#ifdef _WIN32
  std::array<wchar_t, MAX_PATH + 1> root{};
  if (!GetVolumePathNameW(dir.c_str(), root.data(), static_cast<DWORD>(root.size())))
    return unknown(last_error_text());
  std::array<wchar_t, MAX_PATH + 1> name{};
  if (!GetVolumeInformationW(root.data(), nullptr, 0, nullptr, nullptr, nullptr, name.data(),
                             static_cast<DWORD>(name.size()))) {
    return unknown(last_error_text());
  }
  auto text = qev::platform::path_to_utf8(std::filesystem::path(name.data()));
  std::string type = text && !text->empty() ? *text : unknown("");
  if (GetDriveTypeW(root.data()) == DRIVE_REMOTE) type += ", network";
  return type;
#elif defined(__linux__)
  struct statfs info {};
  if (statfs(dir.c_str(), &info) != 0) return unknown(qev::platform::last_errno().message());
  // f_type is signed on some architectures; the magic numbers are 32 bits.
  const auto magic = static_cast<std::uint64_t>(info.f_type) & 0xFFFFFFFFu;
  for (const FileSystemMagic& known : kFileSystems) {
    if (known.magic == magic) return std::string(known.name);
  }
  return unknown(hex(magic));
#else
  (void)dir;
  return unknown("not known on this system");
#endif
}

}  // namespace qev::selfcheck::platform

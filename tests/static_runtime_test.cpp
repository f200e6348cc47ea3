// zib-selfcheck and the programs the tests start carry the C++ and GCC
// runtimes inside them: a process of theirs starts without the loader
// finding and relocating libstdc++ (most of a short process's start). Read
// from each program's list of the shared libraries it needs (the ELF
// dynamic section's DT_NEEDED entries). Linux only: the Windows programs
// are linked statically whole by the toolchain file.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The names a 64-bit ELF program needs, in order; empty when it is not one.
std::vector<std::string> needed_libraries(const fs::path& program) {
  std::vector<std::string> names;
  std::error_code ec;
  const auto size = fs::file_size(program, ec);
  if (ec) return names;
  std::string image(size, '\0');
  std::ifstream in(program, std::ios::binary);
  if (!in.read(image.data(), static_cast<std::streamsize>(size))) return names;
  Elf64_Ehdr header{};
  if (image.size() < sizeof header) return names;
  std::memcpy(&header, image.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
    return names;
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (header.e_shoff + sections.size() * sizeof(Elf64_Shdr) > image.size()) return names;
  std::memcpy(sections.data(), image.data() + header.e_shoff, sections.size() * sizeof(Elf64_Shdr));
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_type != SHT_DYNAMIC || section.sh_link >= sections.size()) continue;
    const Elf64_Shdr& strings = sections[section.sh_link];
    for (std::size_t at = section.sh_offset;
         at + sizeof(Elf64_Dyn) <= section.sh_offset + section.sh_size && at < image.size();
         at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry{};
      std::memcpy(&entry, image.data() + at, sizeof entry);
      if (entry.d_tag == DT_NULL) break;
      if (entry.d_tag != DT_NEEDED) continue;
      const std::size_t name_at = strings.sh_offset + entry.d_un.d_val;
      if (name_at < image.size()) names.emplace_back(image.c_str() + name_at);
    }
  }
  return names;
}

TEST(StaticRuntime, ProgramsNeedNoSharedCppOrGccRuntime) {
#if !QEV_STATIC_RUNTIME
  GTEST_SKIP() << "a sanitizer build links the shared runtimes";
#endif
  std::vector<fs::path> programs = {fs::path(QEV_SELFCHECK)};
  for (const auto& entry :
       fs::directory_iterator(fs::path(QEV_SOURCE_DIR) / "tests" / "programs")) {
    programs.push_back(fs::path(QEV_TEST_BIN_DIR) / entry.path().stem());
  }
  for (const fs::path& program : programs) {
    const std::vector<std::string> needed = needed_libraries(program);
    ASSERT_FALSE(needed.empty()) << program << " is no dynamically linked ELF program";
    for (const std::string& name : needed) {
      EXPECT_FALSE(name.starts_with("libstdc++") || name.starts_with("libgcc_s"))
          << program.filename().string() << " needs " << name;
    }
  }
}

}  // namespace

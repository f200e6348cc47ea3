// Helpers shared by the spool tests.
#pragma once

#include <expected>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "file_test_support.hpp"
#include "qev/common/internal/sql.hpp"
#include "qev/common/spool_error.hpp"

namespace test_support {

// The value of `result`; a failure is thrown with its diagnostic, which fails
// the test that called it.
template <class T, class E>
T value_or_fail(std::expected<T, E> result) {
  if (!result) throw std::runtime_error(diagnostic(result.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// What "PRAGMA integrity_check" says ("ok" for a sound store), or the
// diagnostic of the call that failed.
inline std::string integrity(qev::common::sql::Connection& conn) {
  auto stmt = conn.prepare("PRAGMA integrity_check");
  if (!stmt) return qev::common::sql::diagnostic(stmt.error());
  if (auto bound = stmt->bind({}); !bound) return qev::common::sql::diagnostic(bound.error());
  std::string result;
  for (;;) {
    auto more = stmt->step();
    if (!more) return qev::common::sql::diagnostic(more.error());
    if (!*more) return result;
    auto line = stmt->column_text(0);
    if (!line) return qev::common::sql::diagnostic(line.error());
    result += (result.empty() ? "" : "\n") + *line;
  }
}

// The whole file as bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& file) {
  return read_text(file);
}

}  // namespace test_support

#include "qev/common/spool_error.hpp"

#include <sqlite3.h>

#include "qev/errors.hpp"

#include "qev/platform/internal/path.hpp"

namespace qev::common::spool {

SpoolError::SpoolError(const std::variant<SqliteFailure, UsageFailure>& error)
    : detail_(std::visit([](const auto& failure) { return Detail(failure); }, error)) {}

std::string SpoolError::message() const {
  struct Describe {
    std::string operator()(const SqliteFailure& f) const { return diagnostic(f); }
    std::string operator()(const UsageFailure& f) const { return diagnostic(f); }
    std::string operator()(const FileSystemFailure& f) const {
      return "cannot create store directory " + platform::path_to_display(f.path) + ": " +
             common::diagnostic(f.code);
    }
    std::string operator()(const RejectedId& r) const { return id_validate::diagnostic(r); }
    std::string operator()(const InvalidBase& b) const {
      // Shown with the NUL spelled out, so the message stays one whole text.
      std::string shown;
      for (char c : platform::path_to_display(b.base))
        shown += c == '\0' ? std::string("\\0") : std::string(1, c);
      return "invalid spool base path \"" + shown + "\": it holds a NUL byte";
    }
  };
  std::string text = std::visit(Describe{}, detail_);
  if (outcome_unknown_) text += " (the write may still take effect)";
  return text;
}

bool SpoolError::is_busy() const {
  const auto* failure = as<SqliteFailure>();
  return failure != nullptr && failure->primary_code == SQLITE_BUSY;
}

std::string diagnostic(const SpoolError& error) {
  return error.message();
}

std::ostream& operator<<(std::ostream& out, const SpoolError& error) {
  return out << error.message();
}

}  // namespace qev::common::spool

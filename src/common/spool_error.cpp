/*
 * Wraps a failure from the SQL layer as a spool error and renders the failure it holds as text.
 * The named function and the stream operator both go through message(), so their wording cannot
 * drift apart.
 */
#include "common/spool_error.hpp"

#include "platform/path.hpp"

namespace common::spool {

// Visiting unwraps the variant, so detail_ holds the failure itself and not a variant within a
// variant.
SpoolError::SpoolError(const sql::Error& error)
    : detail_(std::visit([](const auto& failure) { return Detail(failure); }, error)) {}

std::string SpoolError::message() const {
  struct Describe {
    std::string operator()(const sql::SqliteFailure& f) const { return sql::diagnostic(f); }
    std::string operator()(const sql::UsageFailure& f) const { return sql::diagnostic(f); }
    // The category and number follow the system's message, as in "(generic 13)", because its
    // wording differs between platforms.
    std::string operator()(const FileSystemFailure& f) const {
      return "cannot create store directory " + platform::path_to_utf8(f.path) + ": " +
             f.code.message() + " (" + f.code.category().name() + " " +
             std::to_string(f.code.value()) + ")";
    }
    std::string operator()(const RejectedId& r) const { return id_validate::diagnostic(r); }
  };
  return std::visit(Describe{}, detail_);
}

std::string diagnostic(const SpoolError& error) {
  return error.message();
}

std::ostream& operator<<(std::ostream& out, const SpoolError& error) {
  return out << error.message();
}

}  // namespace common::spool

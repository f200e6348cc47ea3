#include "qev/common/spool_error.hpp"

#include <sqlite3.h>

#include <cerrno>

#include "qev/errors.hpp"

#include "qev/platform/internal/path.hpp"
#include "qev/platform/internal/quoted.hpp"

namespace qev::common::spool {

namespace {

// The primary code of a failure SQLite reported, or -1 for any other kind.
int sqlite_code(const SpoolError& error) {
  const auto* failure = error.as<SqliteFailure>();
  return failure != nullptr ? failure->primary_code : -1;
}

bool no_room(const std::error_code& code) {
  if (code == std::errc::no_space_on_device) return true;
#ifdef EDQUOT
  if (code == std::error_condition(EDQUOT, std::generic_category())) return true;
#endif
  return false;
}

bool no_handle(const std::error_code& code) {
  return code == std::errc::too_many_files_open || code == std::errc::too_many_files_open_in_system;
}

// The system's error behind the failure: a store directory's, or the one
// SQLite (or the store's file layer) saw behind a failed open or I/O error.
std::error_code system_error_of(const SpoolError& error) {
  if (const auto* failure = error.as<FileSystemFailure>()) return failure->code;
  if (const auto* failure = error.as<SqliteFailure>()) return failure->system_error;
  return {};
}

// What a refused sender holds that a header line cannot.
std::string_view why_refused(std::string_view sender) {
  for (char c : sender) {
    if (c == '\n') return "it holds a line feed";
    if (c == '\r') return "it holds a carriage return";
    if (c == '\0') return "it holds a NUL byte";
  }
  return "it cannot be read back as one header line";
}

}  // namespace

std::string SpoolError::message() const {
  struct Describe {
    std::string operator()(const SqliteFailure& f) const { return diagnostic(f); }
    std::string operator()(const UsageFailure& f) const { return f.message; }
    std::string operator()(const FileSystemFailure& f) const {
      return "cannot create store directory " + platform::path_to_display(f.path) + ": " +
             common::diagnostic(f.code);
    }
    std::string operator()(const id_validate::Rejected& r) const {
      return id_validate::diagnostic(r);
    }
    std::string operator()(const RejectedSender& r) const {
      return "invalid sender " + platform::quoted_text(r.sender) + ": " +
             std::string(why_refused(r.sender));
    }
    std::string operator()(const InvalidBase& b) const {
      // Shown with the NUL spelled out, so the message stays one whole text.
      std::string shown;
      for (char c : platform::path_to_display(b.base))
        shown += c == '\0' ? std::string("\\0") : std::string(1, c);
      const bool nul = b.base.native().find(std::filesystem::path::value_type{}) !=
                       std::filesystem::path::string_type::npos;
      return "invalid spool base path \"" + shown +
             "\": " + (nul ? "it holds a NUL byte" : "it is not valid text");
    }
  };
  std::string text = std::visit(Describe{}, detail_);
  if (outcome_unknown_) text += " (the write may still take effect)";
  return text;
}

bool SpoolError::is_busy() const {
  return sqlite_code(*this) == SQLITE_BUSY;
}

bool SpoolError::is_unwritable_base() const {
  const std::error_code system = system_error_of(*this);
  if (no_room(system) || no_handle(system)) return false;
  if (as<FileSystemFailure>() != nullptr) return system != std::errc::io_error;
  const int code = sqlite_code(*this);
  return code == SQLITE_CANTOPEN || code == SQLITE_READONLY || code == SQLITE_PERM;
}

bool SpoolError::is_disk_full() const {
  return sqlite_code(*this) == SQLITE_FULL || no_room(system_error_of(*this));
}

bool SpoolError::is_out_of_handles() const {
  return no_handle(system_error_of(*this));
}

bool SpoolError::is_corrupt() const {
  if (const auto* failure = as<UsageFailure>()) return failure->stored_value;
  const int code = sqlite_code(*this);
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

std::string diagnostic(const SpoolError& error) {
  return error.message();
}

std::ostream& operator<<(std::ostream& out, const SpoolError& error) {
  return out << error.message();
}

}  // namespace qev::common::spool

#include "qev/common/internal/json_record.hpp"

#include <algorithm>
#include <limits>

namespace qev::common::json_record {
namespace {

ReadError error(std::string message) {
  return ReadError{std::move(message)};
}

// Collects the top-level members of one object from the parser's events,
// without building anything for values nested deeper: those are skipped
// token by token, so a deeply nested unknown member costs no memory and no
// recursion.
class TopLevelCollector {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit TopLevelCollector(std::span<const Field> fields)
      : fields_(fields), members_(fields.size()) {}

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool value) { return scalar(Json(value)); }
  bool number_integer(number_integer_t value) { return scalar(Json(value)); }
  bool number_unsigned(number_unsigned_t value) { return scalar(Json(value)); }
  bool number_float(number_float_t value, const string_t&) { return scalar(Json(value)); }
  bool string(string_t& value) { return scalar(Json(std::move(value))); }
  bool binary(binary_t&) { return scalar(Json::binary({})); }  // JSON text never has these

  bool start_object(std::size_t) {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (depth_ == 1) store(Json::object());
    ++depth_;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 0) return fail("expected a JSON object, found an array");
    if (depth_ == 1) store(Json::array());
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }

  bool key(string_t& name) {
    if (depth_ != 1) return true;
    if (std::ranges::find(seen_, name) != seen_.end())
      return fail("duplicate key \"" + name + "\"");
    seen_.push_back(name);
    current_ = std::nullopt;
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (fields_[i].key == name) current_ = i;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (!error_) error_ = e.what();
    return false;
  }

  const std::optional<std::string>& error() const { return error_; }
  Members take_members() { return std::move(members_); }

 private:
  bool scalar(Json value) {
    if (depth_ == 0) return fail("expected a JSON object, found " + std::string(value.type_name()));
    if (depth_ == 1) store(std::move(value));
    return true;
  }
  void store(Json value) {
    if (current_) members_[*current_] = std::move(value);
  }
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  std::span<const Field> fields_;
  Members members_;
  std::vector<std::string> seen_;
  std::optional<std::size_t> current_;  // field index of the member being read
  // 1 inside the record object. As wide as a size: nesting is bounded only by
  // the length of the text, and an int would overflow past 2^31 levels.
  std::size_t depth_ = 0;
  std::optional<std::string> error_;
};

std::expected<std::uint64_t, ReadError> as_nonnegative(const Json& value, std::string_view key) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // "-0" arrives as a signed zero; it is still the integer 0.
  if (value.is_number_integer() && value.get<std::int64_t>() == 0) return 0;
  return std::unexpected(
      error("\"" + std::string(key) + "\" must be a non-negative integer, found " +
            (value.is_number_integer() ? value.dump() : std::string(value.type_name()))));
}

std::string write(const Json& object, int indent) {
  return object.dump(indent, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

}  // namespace

std::expected<Members, ReadError> read_record(std::string_view text,
                                              std::span<const Field> fields) {
  // The parser would skip a byte order mark and stop at a NUL byte as if the
  // text ended there; neither belongs in a record file.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(error("byte order mark"));
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(error("NUL byte in the text"));

  TopLevelCollector collector(fields);
  const bool parsed = Json::sax_parse(text.begin(), text.end(), &collector,
                                      nlohmann::detail::input_format_t::json, /*strict=*/true,
                                      /*ignore_comments=*/false);
  if (!parsed || collector.error())
    return std::unexpected(error(collector.error().value_or("not a JSON object")));

  Members members = collector.take_members();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !members[i])
      return std::unexpected(error("missing field \"" + std::string(fields[i].key) + "\""));
    if (!fields[i].required && members[i] && members[i]->is_null()) members[i].reset();
  }
  return members;
}

std::expected<std::string, ReadError> as_string(const Json& value, std::string_view key) {
  if (!value.is_string())
    return std::unexpected(error("\"" + std::string(key) + "\" must be a string, found " +
                                 std::string(value.type_name())));
  return value.get<std::string>();
}

std::expected<std::uint32_t, ReadError> as_u32(const Json& value, std::string_view key) {
  auto number = as_nonnegative(value, key);
  if (!number) return std::unexpected(number.error());
  if (*number > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(
        error("\"" + std::string(key) + "\" is above 4294967295: " + std::to_string(*number)));
  return static_cast<std::uint32_t>(*number);
}

std::expected<std::int64_t, ReadError> as_i64(const Json& value, std::string_view key) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  return std::unexpected(
      error("\"" + std::string(key) + "\" must be an integer in the signed 64-bit range, found " +
            (value.is_number() ? value.dump() : std::string(value.type_name()))));
}

std::string write_compact(const Json& object) {
  return write(object, -1);
}
std::string write_pretty(const Json& object) {
  return write(object, 2);
}

}  // namespace qev::common::json_record

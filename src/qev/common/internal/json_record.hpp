// The one strict reader and the two writers behind the stored JSON records
// (the agent info record and the wrapper handoff state).
//
// The JSON library on its own is too forgiving for these files: it keeps one
// of two repeated keys without a word, skips a leading byte order mark and
// stops at a NUL byte as if the text ended there. A record file that was
// corrupted or written by something else must not read as a valid record, so
// read_record() applies the records' rules itself:
//   - exactly one JSON object, optionally surrounded by space, tab, line feed
//     and carriage return, and nothing else (no byte order mark, no NUL);
//   - members in any order; a key outside the record's field list has its
//     value parsed and discarded;
//   - any top-level key given twice fails, naming the key;
//   - a missing required field fails, naming the first one in field order;
//   - an optional field given as null counts as absent.
// Member values are then converted by the as_*() functions, which accept only
// the exact JSON type (an integer written as 42.0 or 1e2 is not an integer).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qev/common/read_error.hpp"

namespace qev::common::json_record {

using Json = nlohmann::ordered_json;

struct Field {
  std::string_view key;
  bool required;
};

// The values of a record's fields, indexed like the field list; nullopt for an
// absent field. Only scalars are kept as read: an object or array value is
// kept as an empty one of its kind, which is all a type check needs.
using Members = std::vector<std::optional<Json>>;

[[nodiscard]] std::expected<Members, ReadError> read_record(std::string_view text,
                                                            std::span<const Field> fields);

// Conversions of one member value; `key` only names the member in the error.
[[nodiscard]] std::expected<std::string, ReadError> as_string(const Json& value,
                                                              std::string_view key);
// An integer from 0 to 4294967295.
[[nodiscard]] std::expected<std::uint32_t, ReadError> as_u32(const Json& value,
                                                             std::string_view key);
// An integer in the signed 64-bit range.
[[nodiscard]] std::expected<std::int64_t, ReadError> as_i64(const Json& value,
                                                            std::string_view key);

// Writing: members in the object's insertion order, no trailing newline.
// Control characters below U+0020 are escaped (\b \t \n \f \r, else \u00xx in
// lowercase hex); everything else, non-ASCII included, is written raw.
// Writing never fails: a string that is not valid UTF-8 has each invalid byte
// replaced by U+FFFD, so the output is always text that reads back.
std::string write_compact(const Json& object);
std::string write_pretty(const Json& object);  // two-space indentation

}  // namespace qev::common::json_record

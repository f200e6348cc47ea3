// Checks for case code.
//
//   CASE_CHECK(cond)                 fails with "check failed: cond"
//   CASE_CHECK(cond, text...)        fails with the case's own text
//   CASE_CHECK_EQ(a, b)              fails with "check failed: a == b" plus both values
//   CASE_CHECK_EQ(a, b, text...)     fails with the case's own text plus both values
//   CASE_MUST(expr)                  evaluates a std::expected-like value; on error fails
//                                    with "expr failed: <error>", else yields the value
//
// The own text may be several pieces; they are concatenated after conversion
// with harness::show for non-text pieces.
//
// A failed check carries the file and line of the macro's use (of the call,
// for harness::fail) as std::source_location gives them. The build maps the
// paths it hands the compiler (-fmacro-prefix-map) so that the file is
// relative to the top of the source tree, "src/qev/common/spool_cases.cpp".
//
// Values print through one customization point, harness::show(value):
//   - texts as quoted, escaped literals ("a\nb");
//   - integers, floating point and bool as usual;
//   - std::chrono durations in human-readable form ("250ms", "1.5s", "60s", "15m");
//   - std::filesystem::path as a quoted text;
//   - std::optional as Some(x) / None;
//   - std::pair and std::tuple as ("a", 1);
//   - ranges as ["a", "b"];
//   - any type for which an overload `std::string diagnostic(const T&)` is found
//     by argument-dependent lookup (this is how enums print by their names);
//   - otherwise operator<< when the type has one, or "<unprintable>".
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <locale>
#include <optional>
#include <ranges>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>

#include "qev/platform/internal/path.hpp"
#include "selfcheck/harness/case.hpp"

namespace qev::harness {

// Writes `text` as a double-quoted literal with C-style escapes: \" \\ \n \r
// \t \0 and friends, \xNN for other control bytes and for bytes that are not
// part of well-formed UTF-8. Well-formed UTF-8 is kept as it is.
std::string quote(std::string_view text);

// Human-readable form of a duration (platform::duration_text: "250ms", "1.5s",
// "1h 2m 3s"). Negative durations get a "-".
std::string show_duration(std::chrono::nanoseconds d);

template <class T>
std::string show(const T& value);

namespace detail {

template <class T>
concept HasDiagnostic = requires(const T& v) {
  { diagnostic(v) } -> std::convertible_to<std::string>;
};

template <class T>
concept Streamable = requires(std::ostream& os, const T& v) {
  os << v;
};

template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
struct IsTupleLike : std::false_type {};
template <class A, class B>
struct IsTupleLike<std::pair<A, B>> : std::true_type {};
template <class... Ts>
struct IsTupleLike<std::tuple<Ts...>> : std::true_type {};

// Integer types std::cmp_equal accepts (not bool, not the character types).
template <class T>
concept PlainInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t>;

}  // namespace detail

template <class T>
std::string show(const T& value) {
  if constexpr (detail::HasDiagnostic<T>) {
    return std::string(diagnostic(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    return quote(std::string_view(&value, 1));
  } else if constexpr (std::is_arithmetic_v<T>) {
    // A fresh stream takes the global locale, which a case may have changed
    // (a decimal comma, digit grouping); messages must not.
    std::ostringstream os;
    os.imbue(std::locale::classic());
    os << +value;
    return os.str();
  } else if constexpr (detail::TextLike<T>) {
    if constexpr (std::is_pointer_v<T>) {
      if (value == nullptr) return "nullptr";
    }
    return quote(std::string_view(value));
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return quote(platform::path_to_display(value));
  } else if constexpr (detail::IsDuration<T>::value) {
    return show_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(value));
  } else if constexpr (detail::IsOptional<T>::value) {
    return value ? "Some(" + show(*value) + ")" : std::string("None");
  } else if constexpr (std::is_same_v<T, std::nullopt_t>) {
    return "None";
  } else if constexpr (detail::IsTupleLike<T>::value) {
    std::string out = "(";
    std::apply(
        [&out](const auto&... items) {
          bool first = true;
          ((out += (first ? "" : ", "), out += show(items), first = false), ...);
        },
        value);
    return out + ")";
  } else if constexpr (std::ranges::input_range<const T>) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      out += show(item);
    }
    return out + "]";
  } else if constexpr (std::is_enum_v<T>) {
    return std::to_string(static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (detail::Streamable<T>) {
    std::ostringstream os;
    os.imbue(std::locale::classic());
    os << value;
    return os.str();
  } else {
    return "<unprintable>";
  }
}

namespace detail {

// Concatenates message pieces: texts as they are, anything else through show().
inline void append_piece(std::string& out, std::string_view piece) {
  out += piece;
}
inline void append_piece(std::string& out, const std::string& piece) {
  out += piece;
}
inline void append_piece(std::string& out, const char* piece) {
  out += piece;
}
template <class T>
void append_piece(std::string& out, const T& piece) {
  out += show(piece);
}

template <class... Pieces>
std::string message_or(std::string_view fallback, const Pieces&... pieces) {
  if constexpr (sizeof...(Pieces) == 0) {
    return std::string(fallback);
  } else {
    std::string out;
    (append_piece(out, pieces), ...);
    return out;
  }
}

// Integers of different signedness compare by value (-1 != UINT_MAX), which
// also keeps -Wsign-compare quiet for CASE_CHECK_EQ(v.size(), 3).
template <class A, class B>
bool values_equal(const A& a, const B& b) {
  if constexpr (PlainInteger<A> && PlainInteger<B>) {
    return std::cmp_equal(a, b);
  } else {
    return static_cast<bool>(a == b);
  }
}

template <class A, class B, class... Pieces>
void check_eq(std::source_location where, const A& a, const B& b, std::string_view a_text,
              std::string_view b_text, const Pieces&... pieces) {
  if (values_equal(a, b)) return;
  std::string message =
      message_or("check failed: " + std::string(a_text) + " == " + std::string(b_text), pieces...);
  message += "\n  left: " + show(a) + "\n right: " + show(b);
  fail(std::move(message), where);
}

template <class E>
std::string describe_error(const E& error) {
  if constexpr (std::is_same_v<E, std::error_code>) {
    return error.message();
  } else {
    return show(error);
  }
}

// The value is moved out of a temporary and copied from a named result, so
// CASE_MUST(named) leaves `named` intact.
template <class R>
auto must(R&& result, std::string_view expr_text, std::source_location where) {
  if (!result) fail(std::string(expr_text) + " failed: " + describe_error(result.error()), where);
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>)
    return *std::forward<R>(result);
}

}  // namespace detail
}  // namespace qev::harness

#define CASE_CHECK(cond, ...)                                                                     \
  do {                                                                                            \
    if (!static_cast<bool>(cond))                                                                 \
      ::qev::harness::fail(                                                                       \
          ::qev::harness::detail::message_or("check failed: " #cond __VA_OPT__(, ) __VA_ARGS__)); \
  } while (0)

#define CASE_CHECK_EQ(a, b, ...)                                                  \
  ::qev::harness::detail::check_eq(std::source_location::current(), (a), (b), #a, \
                                   #b __VA_OPT__(, ) __VA_ARGS__)

// Yields the value of a successful std::expected; fails the case with the
// error otherwise. Works for std::expected<void, E> too.
#define CASE_MUST(expr) ::qev::harness::detail::must((expr), #expr, std::source_location::current())

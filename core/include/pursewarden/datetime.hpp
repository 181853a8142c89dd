#pragma once
// A UTC instant with nanosecond precision, read and written as RFC 3339 text.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pursewarden {

struct DateTime {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;   // 0..999,999,999

  static DateTime now();

  // From a proleptic Gregorian UTC date and time; fields are not checked, out-of-range
  // values carry over (month 13 is January of the next year).
  static DateTime from_civil(std::int64_t year, unsigned month, unsigned day, unsigned hour = 0, unsigned minute = 0,
                             unsigned second = 0, std::uint32_t nanos = 0);

  // Date "T"/"t"/" " time [.fraction] offset [whitespace]; offset "Z", "z", "UTC" in any case
  // or +HH:MM / -HH:MM below 24 hours. Fraction digits past the ninth are dropped.
  // On refusal `error` (when given) gets a lower-case message.
  static std::optional<DateTime> parse_rfc3339(std::string_view text, std::string* error = nullptr);

  // YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z, the shortest exact fraction, none when zero.
  // Throws std::out_of_range for a year outside 0000..9999 or nanos of a second or more.
  std::string to_rfc3339() const;

  // Diagnostic form: the RFC 3339 text, or DateTime { seconds: S, nanos: N } when it has none.
  std::string debug() const;

  friend bool operator==(const DateTime&, const DateTime&) = default;
  friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

}  // namespace pursewarden

/*
 * Converts between DateTime (seconds since 1970-01-01 UTC plus nanoseconds) and RFC 3339 text.
 * Reader parses the text strictly by position and keeps the first error message. It then
 * range-checks the fields and subtracts the offset to reach UTC. parse_rfc3339 further limits
 * results to years 0000 through 9999, which are the only years to_rfc3339 can write back. Day
 * counts and calendar dates are converted with floor division, so instants before 1970 map
 * correctly.
 */
#include "pursewarden/datetime.hpp"

#include <chrono>
#include <stdexcept>

namespace pursewarden {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Rounds toward negative infinity: floor_div(-1, 86400) is -1, where plain division gives 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day falls last, and January and February belong to
  // the previous year. Example: 1970-01-01 becomes year 1969, doy 306, doe 135080, era 4, giving
  // 4*146097 + 135080 - 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);                    // [0, 399]
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;    // [0, 365]
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;               // [0, 146096]
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(std::int64_t z) {
  // Moves the epoch to 0000-03-01, undoing the last step of days_from_civil.
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);                      // [0, 146096]
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;   // [0, 399]
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                  // [0, 365]
  const unsigned mp = (5 * doy + 2) / 153;                                       // [0, 11]
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;                               // [1, 31]
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;                                  // [1, 12]
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

class Reader {
 public:
  explicit Reader(std::string_view text) : t_(text) {}

  // Accepts YYYY-MM-DD, then 'T', 't' or a space, then hh:mm:ss, an optional fraction, and 'Z',
  // "UTC" in any case or ±hh:mm, with only whitespace after. Syntax is checked before field
  // ranges, so "2023-13-01T00:00:00" reports "month out of range" only after the whole text has
  // been read.
  std::optional<DateTime> run() {
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(4, year, "year") || !expect('-', "after the year") || !digits(2, month, "month") ||
        !expect('-', "after the month") || !digits(2, day, "day"))
      return std::nullopt;
    if (at_end()) return fail("premature end of input after the date");
    if (peek() != 'T' && peek() != 't' && peek() != ' ')
      return fail("invalid character between date and time, expected 'T', 't' or a space");
    ++i_;
    if (!digits(2, hour, "hour") || !expect(':', "after the hour") || !digits(2, minute, "minute") ||
        !expect(':', "after the minute") || !digits(2, second, "second"))
      return std::nullopt;

    std::uint32_t nanos = 0;
    if (!at_end() && peek() == '.') {
      ++i_;
      std::size_t start = i_;
      std::uint32_t scale = 100000000;
      while (!at_end() && is_digit(peek())) {
        // Example: ".5" gives 500000000 and ".000000001" gives 1. From the tenth digit on, scale
        // is 0.
        nanos += static_cast<std::uint32_t>(peek() - '0') * scale;  // digits past the ninth add 0
        scale /= 10;
        ++i_;
      }
      if (i_ == start) return fail("expected a digit after the decimal point");
    }

    std::int64_t offset = 0;
    if (at_end()) return fail("premature end of input, expected an offset");
    if (peek() == 'Z' || peek() == 'z') {
      ++i_;
    } else if (t_.size() - i_ >= 3 && lower(t_[i_]) == 'u' && lower(t_[i_ + 1]) == 't' && lower(t_[i_ + 2]) == 'c') {
      i_ += 3;
    } else if (peek() == '+' || peek() == '-') {
      bool negative = peek() == '-';
      ++i_;
      unsigned oh = 0, om = 0;
      if (!digits(2, oh, "offset hours") || !expect(':', "in the offset") || !digits(2, om, "offset minutes"))
        return std::nullopt;
      if (oh >= 24) return fail("offset of 24 hours or more");
      if (om >= 60) return fail("offset minutes out of range");
      // Example: "+05:30" gives 19800, which is later subtracted from the local seconds to get
      // UTC.
      offset = (negative ? -1 : 1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
    } else {
      return fail("invalid offset, expected 'Z', 'UTC' or a numeric offset");
    }
    while (!at_end() && is_space(peek())) ++i_;
    if (!at_end()) return fail("trailing input");

    if (month < 1 || month > 12) return fail("month out of range");
    if (day < 1 || day > days_in_month(year, month)) return fail("day out of range for the month");
    if (hour > 23) return fail("hour out of range");
    if (minute > 59) return fail("minute out of range");
    if (second == 60) return fail("leap second not supported");
    if (second > 59) return fail("second out of range");

    std::int64_t local = days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
    return DateTime{local - offset, nanos};
  }

  std::string error;

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  bool at_end() const { return i_ >= t_.size(); }
  char peek() const { return t_[i_]; }

  // Returns nullopt, so a failing check is a single return. refuse does the same for the bool
  // helpers.
  std::nullopt_t fail(std::string message) {
    error = std::move(message);
    return std::nullopt;
  }

  bool refuse(std::string message) {
    error = std::move(message);
    return false;
  }

  // Reads exactly count digits, so "2023-1-05" fails at the '-' in the month.
  bool digits(int count, unsigned& out, const char* what) {
    out = 0;
    for (int k = 0; k < count; ++k) {
      if (at_end()) return refuse(std::string("premature end of input in the ") + what);
      if (!is_digit(peek())) return refuse(std::string("invalid character in the ") + what + ", expected a digit");
      out = out * 10 + static_cast<unsigned>(peek() - '0');
      ++i_;
    }
    return true;
  }

  bool expect(char c, const char* where) {
    if (at_end()) return refuse(std::string("premature end of input, expected '") + c + "' " + where);
    if (peek() != c) return refuse(std::string("invalid character, expected '") + c + "' " + where);
    ++i_;
    return true;
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

// Writes exactly width digits, zero-padded. Higher digits beyond width are dropped, so callers
// pass values that fit.
void put_digits(std::string& out, std::uint64_t value, int width) {
  char buf[20];
  for (int k = width - 1; k >= 0; --k) {
    buf[k] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

}  // namespace

DateTime DateTime::now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::int64_t secs = floor_div(ns, 1000000000);
  return DateTime{secs, static_cast<std::uint32_t>(ns - secs * 1000000000)};
}

// Out-of-range months carry into the year: month 13 of 2023 becomes January 2024, and month 0
// becomes December of the year before. Days, hours, minutes and whole seconds in nanos add on, so
// day 32 rolls into the next month.
DateTime DateTime::from_civil(std::int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                              unsigned second, std::uint32_t nanos) {
  // Carry months over into years so days_from_civil sees 1..12.
  std::int64_t m0 = static_cast<std::int64_t>(month) - 1;
  year += floor_div(m0, 12);
  auto m = static_cast<unsigned>(m0 - floor_div(m0, 12) * 12) + 1;
  std::int64_t secs = (days_from_civil(year, m, 1) + static_cast<std::int64_t>(day) - 1) * kSecondsPerDay +
                      static_cast<std::int64_t>(hour) * 3600 + static_cast<std::int64_t>(minute) * 60 + second;
  secs += nanos / 1000000000;
  return DateTime{secs, nanos % 1000000000};
}

// The range check runs after parsing, so well-formed text whose offset pushes it outside the range
// is refused. Example: "9999-12-31T23:59:59-01:00" falls in year 10000 UTC.
std::optional<DateTime> DateTime::parse_rfc3339(std::string_view text, std::string* error) {
  Reader reader(text);
  auto value = reader.run();
  if (!value && error) *error = std::move(reader.error);
  // Only instants that can be written back are accepted.
  constexpr std::int64_t first = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t last = 253402300799;   // 9999-12-31T23:59:59Z
  if (value && (value->seconds < first || value->seconds > last)) {
    if (error) *error = "date-time out of range of years 0000 to 9999 in UTC";
    return std::nullopt;
  }
  return value;
}

// Always writes UTC ending in 'Z'. The fraction is omitted when zero and otherwise uses 3, 6 or 9
// digits, the fewest that hold nanos exactly. Example: nanos 1500000 writes ".001500".
std::string DateTime::to_rfc3339() const {
  if (nanos > 999999999) throw std::out_of_range("date-time nanoseconds out of range");
  std::int64_t days = floor_div(seconds, kSecondsPerDay);
  std::int64_t sod = seconds - days * kSecondsPerDay;
  Civil c = civil_from_days(days);
  if (c.year < 0 || c.year > 9999) throw std::out_of_range("date-time year outside 0000..9999");

  std::string out;
  out.reserve(30);
  put_digits(out, static_cast<std::uint64_t>(c.year), 4);
  out += '-';
  put_digits(out, c.month, 2);
  out += '-';
  put_digits(out, c.day, 2);
  out += 'T';
  put_digits(out, static_cast<std::uint64_t>(sod / 3600), 2);
  out += ':';
  put_digits(out, static_cast<std::uint64_t>(sod / 60 % 60), 2);
  out += ':';
  put_digits(out, static_cast<std::uint64_t>(sod % 60), 2);
  if (nanos != 0) {
    out += '.';
    if (nanos % 1000000 == 0) {
      put_digits(out, nanos / 1000000, 3);
    } else if (nanos % 1000 == 0) {
      put_digits(out, nanos / 1000, 6);
    } else {
      put_digits(out, nanos, 9);
    }
  }
  out += 'Z';
  return out;
}

// Falls back to the raw fields for values that to_rfc3339 cannot write.
std::string DateTime::debug() const {
  try {
    return to_rfc3339();
  } catch (const std::out_of_range&) {
    return "DateTime { seconds: " + std::to_string(seconds) + ", nanos: " + std::to_string(nanos) + " }";
  }
}

}  // namespace pursewarden

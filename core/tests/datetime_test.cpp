/*
 * Checks DateTime's RFC 3339 reader and writer. It covers which texts are accepted and the UTC
 * text each is written back as, the instants that known texts map to, the error messages for
 * refused input, and the years the reader and writer allow. Each accepted text must also survive a
 * second read of its written form unchanged. Ordering, debug output and the current time are
 * checked last.
 */
#include "pursewarden/datetime.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using pursewarden::DateTime;

namespace {

struct ReadCase {
  const char* text;
  const char* written;  // the value written back
};

TEST(DateTime, ReadsAndWritesBack) {
  // Offsets are folded into UTC: 00:30+01:00 becomes 23:30 of the day before, and 23:30-23:59 on
  // 2024-12-31 becomes 23:29 on the next day. The fraction is written with 3, 6 or 9 digits,
  // whichever is shortest to hold it, and left out when zero. Lower-case t, z and utc, a space
  // separator and trailing whitespace are accepted.
  const ReadCase cases[] = {
      {"2024-05-01T12:00:00+02:00", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01t10:00:00z", "2024-05-01T10:00:00Z"},
      {"2024-05-01 10:00:00UTC", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00utc", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00uTc \t\r\n", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00-00:30", "2024-05-01T10:30:00Z"},
      {"2024-05-01T00:30:00+01:00", "2024-04-30T23:30:00Z"},
      {"2024-12-31T23:30:00-23:59", "2025-01-01T23:29:00Z"},
      {"2024-05-01T10:00:00.0015Z", "2024-05-01T10:00:00.001500Z"},
      {"2024-05-01T10:00:00.0000001Z", "2024-05-01T10:00:00.000000100Z"},
      {"2024-05-01T10:00:00.25Z", "2024-05-01T10:00:00.250Z"},
      {"2024-05-01T10:00:00.000Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.123456789Z", "2024-05-01T10:00:00.123456789Z"},
      {"2024-05-01T10:00:00.1234567899Z", "2024-05-01T10:00:00.123456789Z"},  // tenth digit dropped
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    std::string err;
    auto dt = DateTime::parse_rfc3339(c.text, &err);
    ASSERT_TRUE(dt) << c.text << ": " << err;
    EXPECT_EQ(dt->to_rfc3339(), c.written) << c.text;
    // Reading the written text again must give an equal value, so writing never loses stored
    // nanoseconds.
    EXPECT_EQ(DateTime::parse_rfc3339(dt->to_rfc3339()), dt) << c.text;
  }
}

TEST(DateTime, KnownInstants) {
  EXPECT_EQ(*DateTime::parse_rfc3339("1970-01-01T00:00:00Z"), (DateTime{0, 0}));
  EXPECT_EQ(*DateTime::parse_rfc3339("2024-05-01T10:00:00Z"), (DateTime{1714557600, 0}));
  // Before 1970 the seconds are floored and the nanoseconds stay non-negative: half a second
  // before the epoch is seconds -1 plus 500000000 nanoseconds.
  EXPECT_EQ(*DateTime::parse_rfc3339("1969-12-31T23:59:59.5Z"), (DateTime{-1, 500000000}));
  EXPECT_EQ(*DateTime::parse_rfc3339("0000-03-01T00:00:00Z"), (DateTime{-62162035200, 0}));
  // The omitted minute and second default to zero.
  EXPECT_EQ(DateTime::from_civil(2024, 5, 1, 10), (DateTime{1714557600, 0}));
  // from_civil carries an overflowing month into the next year, so month 13 of 2023 is January
  // 2024.
  EXPECT_EQ(DateTime::from_civil(2023, 13, 1), DateTime::from_civil(2024, 1, 1));
  EXPECT_EQ((DateTime{1714557600, 1500000}).to_rfc3339(), "2024-05-01T10:00:00.001500Z");
  EXPECT_EQ((DateTime{1714557600, 100}).to_rfc3339(), "2024-05-01T10:00:00.000000100Z");
  EXPECT_EQ((DateTime{1714557600, 250000000}).to_rfc3339(), "2024-05-01T10:00:00.250Z");
}

TEST(DateTime, RefusesInvalidText) {
  // The reader takes only four-digit years, two-digit fields, a colon inside the offset, Z or UTC
  // in any case, and nothing before the date. It refuses leap seconds, days past the end of the
  // month and offsets of 24 hours or more.
  const char* cases[] = {
      "",
      "2024-05-01",
      "2024-05-01T10:00:00",          // no offset
      "2024-05-01X10:00:00Z",         // bad separator
      "2024-05-01T10:00Z",            // no seconds
      "2024-5-01T10:00:00Z",          // one-digit month
      "24-05-01T10:00:00Z",
      "2024-05-01T10:00:00.Z",        // empty fraction
      "2024-05-01T10:00:00+24:00",    // offset of 24 hours
      "2024-05-01T10:00:00-25:00",
      "2024-05-01T10:00:00+02:60",
      "2024-05-01T10:00:00+0200",
      "2024-05-01T10:00:00+02",
      "2024-05-01T10:00:00 Z",
      "2024-05-01T10:00:00ZZ",
      "2024-05-01T10:00:00Z x",       // trailing text after whitespace
      "2024-05-01T10:00:00GMT",
      "2024-05-01T10:00:00UT",
      " 2024-05-01T10:00:00Z",
      "2023-02-29T00:00:00Z",         // not a leap year
      "1900-02-29T00:00:00Z",
      "2024-04-31T00:00:00Z",
      "2024-00-10T00:00:00Z",
      "2024-13-10T00:00:00Z",
      "2024-05-00T00:00:00Z",
      "2024-05-01T24:00:00Z",
      "2024-05-01T23:60:00Z",
      "2024-12-31T23:59:60Z",         // leap second
      "2024-05-01T10:00:61Z",
      "+2024-05-01T10:00:00Z",
  };
  // Every refusal must also fill err, so a caller always gets a reason.
  for (const char* text : cases) {
    std::string err;
    EXPECT_FALSE(DateTime::parse_rfc3339(text, &err)) << text;
    EXPECT_FALSE(err.empty()) << text;
  }
  // err is reused across these calls, so each refusal must overwrite the previous message rather
  // than append to it.
  std::string err;
  DateTime::parse_rfc3339("2024-05-01T10:00:00+24:00", &err);
  EXPECT_EQ(err, "offset of 24 hours or more");
  DateTime::parse_rfc3339("2023-02-29T00:00:00Z", &err);
  EXPECT_EQ(err, "day out of range for the month");
  DateTime::parse_rfc3339("2024-05-01T10:00:00Z x", &err);
  EXPECT_EQ(err, "trailing input");
}

TEST(DateTime, WriterRefusesYearsOutsideFourDigits) {
  // 1800 seconds before 0000-01-01T00:00:00Z falls in year -1. The writer refuses it, while
  // debug() falls back to the raw seconds and nanos.
  DateTime before{-62167219200 - 1800, 0};
  EXPECT_THROW((void)before.to_rfc3339(), std::out_of_range);
  EXPECT_EQ(before.debug(), "DateTime { seconds: " + std::to_string(before.seconds) + ", nanos: 0 }");
  // The writer also refuses nanoseconds of one full second or more.
  EXPECT_THROW((void)(DateTime{0, 1000000000}).to_rfc3339(), std::out_of_range);
}

TEST(DateTime, OrderingAndNow) {
  DateTime a{10, 5};
  DateTime b{10, 6};
  DateTime c{11, 0};
  DateTime neg{-1, 999999999};
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(neg, (DateTime{0, 0}));
  EXPECT_EQ(a, (DateTime{10, 5}));
  // For a value in range, debug() is the RFC 3339 text.
  EXPECT_EQ((DateTime{0, 0}).debug(), "1970-01-01T00:00:00Z");

  auto now = DateTime::now();
  EXPECT_LT(now.nanos, 1000000000u);
  EXPECT_GT(now, *DateTime::parse_rfc3339("2020-01-01T00:00:00Z"));
  auto text = now.to_rfc3339();
  // The current time carries nanoseconds, and the round trip must keep all of them.
  EXPECT_EQ(DateTime::parse_rfc3339(text), now);
}

}  // namespace

TEST(DateTimeRange, InstantsOutsideWritableYearsAreRefused) {
  // Offsets are applied before the year check. 00:30+01:00 on the first day of year 0 is 23:30 of
  // year -1, and 23:30-01:00 on the last day of 9999 is 00:30 of year 10000. Both are refused,
  // although their written years are in range.
  for (const char* text : {"0000-01-01T00:30:00+01:00", "9999-12-31T23:30:00-01:00"}) {
    std::string error;
    EXPECT_FALSE(pursewarden::DateTime::parse_rfc3339(text, &error).has_value()) << text;
    EXPECT_FALSE(error.empty());
  }
  EXPECT_TRUE(pursewarden::DateTime::parse_rfc3339("0000-01-01T00:30:00Z").has_value());
}

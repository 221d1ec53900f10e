/*
 * Unit tests for the checker's date parsing and its inactivity rule. parse_datetime turns ISO-like
 * text into a UTC time with microseconds plus the written offset in minutes, and the offset is
 * absent when the text has no zone. is_inactive compares the post and reply times with a threshold
 * of months counted as 30 days before a given now, and it rejects zoneless times.
 */
#include "profile_check.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono;
using checker::Instant;
using checker::is_inactive;
using checker::parse_datetime;

// Builds an exact UTC time point with microsecond precision, used as the expected value in the
// tables below.
sys_time<microseconds> utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

// The time is moved to UTC while the written offset is kept. For example, 10:30+02:00 gives 08:30
// with offset 120, and 10:30-0530 gives 16:00 with offset -330. A fraction is truncated to six
// digits and a short one is scaled, so .5 becomes 500000 µs.
TEST(ParseDatetime, ReadsIsoTextsAndRejectsTheRest) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::optional<sys_time<microseconds>> time;
    std::optional<minutes> offset;
  };
  const Case cases[] = {
      {"page form with Z", "2024-01-15T10:30:00.000Z", utc(2024, 1, 15, 10, 30, 0), minutes{0}},
      {"positive offset moves to UTC", "2024-01-15T10:30:00+02:00", utc(2024, 1, 15, 8, 30, 0), minutes{120}},
      {"negative offset without colon", "2024-01-15T10:30:00-0530", utc(2024, 1, 15, 16, 0, 0), minutes{-330}},
      {"microseconds kept", "2024-01-15T10:30:00.123456Z", utc(2024, 1, 15, 10, 30, 0, 123456), minutes{0}},
      {"digits past microseconds dropped", "2024-01-15T10:30:00.1234567Z", utc(2024, 1, 15, 10, 30, 0, 123456),
       minutes{0}},
      {"short fraction scaled", "2024-01-15T10:30:00.5Z", utc(2024, 1, 15, 10, 30, 0, 500000), minutes{0}},
      {"minutes only", "2024-01-15T10:30Z", utc(2024, 1, 15, 10, 30, 0), minutes{0}},
      {"space separator", "2024-01-15 10:30:00+00:00", utc(2024, 1, 15, 10, 30, 0), minutes{0}},
      {"leap day", "2024-02-29T23:59:59.000Z", utc(2024, 2, 29, 23, 59, 59), minutes{0}},
      {"no zone reads without offset", "2024-01-15T10:30:00", utc(2024, 1, 15, 10, 30, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto instant = parse_datetime(c.text);
    ASSERT_TRUE(instant.has_value());
    EXPECT_EQ(instant->time, c.time);
    EXPECT_EQ(instant->offset, c.offset);
  }
}

// Rejected texts include a date without a time, impossible calendar days, hour 24, minute 60, an
// offset of 24 hours, surrounding or trailing characters, an empty fraction, year 0, one-digit
// fields and a one-digit offset.
TEST(ParseDatetime, TextsThatAreNotDateAndTimeGiveNone) {
  const std::optional<std::string> texts[] = {
      std::nullopt,
      "",
      "yesterday",
      "2024-01-15",
      "2024-02-30T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-01-15T24:00:00Z",
      "2024-01-15T10:60:00Z",
      "2024-01-15T10:30:00ZZ",
      "2024-01-15T10:30:00+24:00",
      " 2024-01-15T10:30:00Z",
      "2024-01-15T10:30:00Z ",
      "2024-01-15T10:30:00.Z",
      "0000-01-01T00:00:00Z",
      "2024-1-15T10:30:00Z",
      "15.01.2024 10:30",
      "2024-01-15T10:30:00+2",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.value_or("(none)"));
    EXPECT_FALSE(parse_datetime(text).has_value());
  }
}

TEST(IsInactive, BothTimesMustBeOlderThanMonthsOfThirtyDays) {
  // now is cast to the clock's own duration, the type is_inactive takes for the current time.
  const auto now = time_point_cast<system_clock::duration>(utc(2024, 7, 1, 12, 0, 0));
  const auto threshold = utc(2024, 7, 1, 12, 0, 0) - days{180};
  // Every test time gets a zero offset, so it counts as having a zone and can be compared.
  auto at = [](sys_time<microseconds> time) { return std::optional<Instant>(Instant{time, minutes{0}}); };
  const std::optional<Instant> none;
  struct Case {
    const char* name;
    std::optional<Instant> post;
    std::optional<Instant> reply;
    std::int64_t months;
    bool inactive;
  };
  // With 6 months the threshold is now minus 180 days, 2024-01-03 12:00, so 2024-01-02 is old
  // although it lies within six calendar months. A time exactly at the threshold is still active.
  // INT64_MAX months must not overflow into an error, and -1 month moves the threshold 30 days
  // ahead of now.
  const Case cases[] = {
      {"no times at all", none, none, 6, true},
      {"post ten days old", at(utc(2024, 6, 21, 12, 0, 0)), none, 6, false},
      {"reply ten days old", none, at(utc(2024, 6, 21, 12, 0, 0)), 6, false},
      {"both old", at(threshold - days{1}), at(threshold - seconds{1}), 6, true},
      {"post exactly at threshold", at(threshold), none, 6, false},
      {"one microsecond before threshold", at(threshold - microseconds{1}), none, 6, true},
      {"inside six calendar months but past 180 days", at(utc(2024, 1, 2, 12, 0, 0)), none, 6, true},
      {"zero months: any past time is old", at(utc(2024, 7, 1, 11, 59, 59)), none, 0, true},
      {"huge months keep everything active", at(utc(1, 1, 1, 0, 0, 0)), none, INT64_MAX, false},
      {"negative months put the threshold ahead", at(utc(2024, 7, 15, 0, 0, 0)), none, -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inactive = is_inactive(c.post, c.reply, c.months, now);
    ASSERT_TRUE(inactive.has_value()) << inactive.error();
    EXPECT_EQ(*inactive, c.inactive);
  }
}

// A zoneless time in either slot makes the comparison an error, even when the other time has a
// zone.
TEST(IsInactive, ATimeWithoutZoneCannotBeCompared) {
  const auto now = system_clock::now();
  const auto naive = parse_datetime("2020-01-01T00:00:00");
  const auto aware = parse_datetime("2020-01-01T00:00:00Z");
  EXPECT_FALSE(is_inactive(naive, std::nullopt, 6, now).has_value());
  EXPECT_FALSE(is_inactive(std::nullopt, naive, 6, now).has_value());
  EXPECT_FALSE(is_inactive(aware, naive, 6, now).has_value());
}

}  // namespace

/*
 * Tests the calendar, clock, GUID and operating-system helpers, partly against tables of known
 * values and partly against the running machine. The table tests do not depend on the machine's
 * time zone, since they use UtcCalendar directly or through FixedClock. Tests of the live platform
 * check only what holds on any machine, such as a year, a difference or a text that parses.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <cwchar>
#include <string>

#include "platform/calendar.h"
#include "platform/clock.h"
#include "platform/guid.h"
#include "platform/os_info.h"

namespace Zelvo {
namespace Analytics {
namespace Platform {
namespace {

TEST(ClockTest, OverrideIsScopedAndSystemClockIsReal) {
  const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
  {
    FixedClock fixed(42);
    // Declared after fixed, so it is destroyed first and the override never points to a dead
    // clock.
    ScopedClockOverride pin(&fixed);
    EXPECT_EQ(NowSeconds(), 42);
  }
  const std::int64_t now = NowSeconds();
  EXPECT_GE(now, before);
  // The margin allows for the seconds that may pass between the two readings.
  EXPECT_LE(now, before + 5);
}

TEST(CalendarTest, UtcTexts) {
  struct Case {
    std::int64_t t;
    const wchar_t* time;
    const wchar_t* day;
  };
  // Covers the epoch, a second before it (negative t), a leap day in a century year divisible by
  // 400, and the last second of a year.
  constexpr Case kCases[] = {
      {0, L"1970-01-01T00:00:00Z", L"1970-01-01"},
      {1706723102, L"2024-01-31T17:45:02Z", L"2024-01-31"},
      {951782400, L"2000-02-29T00:00:00Z", L"2000-02-29"},
      {-1, L"1969-12-31T23:59:59Z", L"1969-12-31"},
      {4102444799, L"2099-12-31T23:59:59Z", L"2099-12-31"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(UtcTimeText(c.t), c.time);
    EXPECT_EQ(UtcDayText(c.t), c.day);
    const std::tm cal = UtcCalendar(c.t);
    // The round trip shows that UtcSeconds undoes UtcCalendar, with tm's year and month offsets
    // added back.
    EXPECT_EQ(UtcSeconds(cal.tm_year + 1900, cal.tm_mon + 1, cal.tm_mday, cal.tm_hour, cal.tm_min,
                         cal.tm_sec),
              c.t);
  }
}

TEST(CalendarTest, BasicDateTimeText) {
  struct Case {
    const wchar_t* text;
    bool ok;
  };
  // 2100 is no leap year but 2000 is, and second 60 passes while minute 60 does not.
  // "2024013T1745021" has the right length with its T one place early.
  constexpr Case kCases[] = {
      {L"20240131T174502", true},  {L"20240229T000000", true},  {L"20230229T000000", false},
      {L"20241301T000000", false}, {L"20240100T000000", false}, {L"20240131T240000", false},
      {L"20240131T236000", false}, {L"20240131 174502", false}, {L"2024013T1745021", false},
      {L"20240131T17450", false},  {L"20240131t174502", false}, {L"19700101T000000", true},
      {L"21000229T000000", false}, {L"20000229T235960", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text, c.text + std::wcslen(c.text)));
    EXPECT_EQ(IsBasicDateTimeText(c.text), c.ok);
  }
}

TEST(ClockTest, FixedClockCalendarIsUtc) {
  struct Case {
    std::int64_t t;
    int year, mon, mday, hour, min, sec;
  };
  // mon counts from 0 as tm_mon does, so 1 is February.
  constexpr Case kCases[] = {
      {1, 1970, 0, 1, 0, 0, 1},
      {951782400, 2000, 1, 29, 0, 0, 0},  // leap day
      {1706723102, 2024, 0, 31, 17, 45, 2},
      {-1, 1969, 11, 31, 23, 59, 59},
  };
  // The clock's own time plays no part here: ToLocalTime converts the t it is given.
  FixedClock clock(0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.t);
    std::tm tm{};
    ASSERT_TRUE(clock.ToLocalTime(c.t, &tm));
    EXPECT_EQ(tm.tm_year + 1900, c.year);
    EXPECT_EQ(tm.tm_mon, c.mon);
    EXPECT_EQ(tm.tm_mday, c.mday);
    EXPECT_EQ(tm.tm_hour, c.hour);
    EXPECT_EQ(tm.tm_min, c.min);
    EXPECT_EQ(tm.tm_sec, c.sec);
  }
}

TEST(ClockTest, SystemLocalTimeConverts) {
  std::tm tm{};
  // This moment is 17:45 UTC on January 31, far enough from New Year that the year is 2024 in
  // every time zone.
  ASSERT_TRUE(SystemClock().ToLocalTime(1706723102, &tm));
  EXPECT_EQ(tm.tm_year + 1900, 2024);
}

TEST(GuidTest, RandomGuidsDiffer) {
  Guid a{}, b{};
  ASSERT_EQ(NewRandomGuid(&a), 0);
  ASSERT_EQ(NewRandomGuid(&b), 0);
  // One differing field among the first three is enough; data4 is not compared.
  EXPECT_FALSE(a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3);
}

TEST(OsInfoTest, DescribesThePlatform) {
  EXPECT_FALSE(OperatingSystemName().empty());
  const std::wstring version = PlatformVersionNumberText();
  ASSERT_FALSE(version.empty());
  // stoll throws when the text is no number or does not fit a signed 64-bit integer, so this
  // checks both.
  EXPECT_NO_THROW((void)std::stoll(version));
#ifdef _WIN32
  EXPECT_EQ(OperatingSystemName(), L"WINDOWS");
  EXPECT_EQ(sizeof(wchar_t), 2u) << "the Windows build speaks UTF-16";
#endif
}

}  // namespace
}  // namespace Platform
}  // namespace Analytics
}  // namespace Zelvo

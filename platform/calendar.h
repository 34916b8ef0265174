// Calendar arithmetic in UTC (proleptic Gregorian), without the C runtime's time zone: the
// service's timestamps and quota days, and the test clock's calendar.
#ifndef ZELVO_PLATFORM_CALENDAR_H_
#define ZELVO_PLATFORM_CALENDAR_H_

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace Zelvo {
namespace Analytics {
namespace Platform {

// t (seconds since 1970-01-01 00:00:00 UTC) as a UTC calendar time; tm_wday is set,
// tm_yday and tm_isdst are 0.
std::tm UtcCalendar(std::int64_t t);

// The seconds since 1970-01-01 00:00:00 UTC of a UTC calendar time (month 1 to 12; the
// fields are taken as given, not checked).
std::int64_t UtcSeconds(int year, int month, int day, int hour, int minute, int second);

// The days of a month (1 to 12) of a year.
int DaysInMonth(int year, int month);

// t as "2024-01-31T17:45:02Z", and its day as "2024-01-31".
std::wstring UtcTimeText(std::int64_t t);
std::wstring UtcDayText(std::int64_t t);

// Whether text is a date and time of day in the ISO 8601 basic form "20240131T174502":
// fifteen characters naming a real calendar date and a time of day (a leap second, 60, is
// allowed, since a calendar of the C runtime can show one).
bool IsBasicDateTimeText(std::wstring_view text);

}  // namespace Platform
}  // namespace Analytics
}  // namespace Zelvo

#endif  // ZELVO_PLATFORM_CALENDAR_H_

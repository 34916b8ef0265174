/*
 * Converts between seconds since 1970 and UTC calendar fields with integer arithmetic alone, and
 * builds and checks date texts on top of it. Both text functions go through UtcCalendar, which
 * splits off the day and hands it to CivilFromDays. UtcSeconds runs the same steps backwards, so
 * the two must keep the same day offset and March-based year.
 */
#include "platform/calendar.h"

#include <cstdio>

namespace Zelvo {
namespace Analytics {
namespace Platform {
namespace {

// Days since 1970-01-01 to a civil date.
void CivilFromDays(std::int64_t z, int* year, int* month, int* day) {
  // Counts from 0000-03-01 instead, which puts the leap day at the end of a year; 1970-01-01
  // becomes day 719468.
  z += 719468;
  // An era is 400 years, 146097 days. Subtracting 146096 first makes negative days round down, so
  // doe stays in 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365: day 719468 has era 4 and doe 135080, which
  // gives yoe 369, doy 306 and mp 10, hence January 1, 1970.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = static_cast<int>(yoe + era * 400 + (*month <= 2));
}

std::wstring Widen(const char* text) {
  return std::wstring(text, text + std::char_traits<char>::length(text));
}

}  // namespace

std::tm UtcCalendar(std::int64_t t) {
  std::int64_t days = t / 86400;
  std::int64_t rest = t % 86400;
  // Division truncates toward zero, so t = -1 gives day 0 and rest -1; this turns them into day -1
  // and 86399, or 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  int year, month, day;
  CivilFromDays(days, &year, &month, &day);
  std::tm out{};
  out.tm_year = year - 1900;
  out.tm_mon = month - 1;
  out.tm_mday = day;
  out.tm_hour = static_cast<int>(rest / 3600);
  out.tm_min = static_cast<int>(rest / 60 % 60);
  out.tm_sec = static_cast<int>(rest % 60);
  // days % 7 lies in -6 to 6, so adding 11 keeps the sum positive; day 0 gives 4.
  out.tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return out;
}

std::int64_t UtcSeconds(int year, int month, int day, int hour, int minute, int second) {
  // Days from the civil date, the inverse of CivilFromDays.
  const std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

std::wstring UtcTimeText(std::int64_t t) {
  const std::tm c = UtcCalendar(t);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", c.tm_year + 1900, c.tm_mon + 1,
                c.tm_mday, c.tm_hour, c.tm_min, c.tm_sec);
  return Widen(text);
}

std::wstring UtcDayText(std::int64_t t) {
  const std::tm c = UtcCalendar(t);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", c.tm_year + 1900, c.tm_mon + 1, c.tm_mday);
  return Widen(text);
}

bool IsBasicDateTimeText(std::wstring_view text) {
  if (text.size() != 15 || text[8] != L'T') return false;
  int digits[14];
  int k = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8) continue;
    if (text[i] < L'0' || text[i] > L'9') return false;
    digits[k++] = text[i] - L'0';
  }
  // from counts digits with the T left out, so the hour starts at 8, not 9.
  auto number = [&](int from, int count) {
    int n = 0;
    for (int i = 0; i < count; ++i) n = n * 10 + digits[from + i];
    return n;
  };
  const int year = number(0, 4), month = number(4, 2), day = number(6, 2);
  const int hour = number(8, 2), minute = number(10, 2), second = number(12, 2);
  // The month is checked first because DaysInMonth indexes its table with it.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
  return hour <= 23 && minute <= 59 && second <= 60;
}

}  // namespace Platform
}  // namespace Analytics
}  // namespace Zelvo

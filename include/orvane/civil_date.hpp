// Civil-date arithmetic on the proleptic Gregorian calendar: days since 1970-01-01 to and from
// year/month/day, weekday, day of year, ISO week and ISO year, and the split of int64 nanoseconds
// since the epoch into a day and a time of day. Pure integer arithmetic with floor division, so
// dates before 1970 come out right. The missing timestamp (NaT, INT64_MIN) is the caller's to test
// before calling in.
#pragma once

#include <cstdint>

namespace orvane::civil {

// Floor division and the matching non-negative remainder (b > 0).
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t r = a % b;
    return r < 0 ? r + b : r;
}

constexpr std::int64_t kNanosPerSecond = 1000000000LL;
constexpr std::int64_t kNanosPerDay = 86400LL * kNanosPerSecond;
constexpr std::int64_t kNaT = INT64_MIN;

struct Date {
    std::int64_t year;
    int month;  // 1..12
    int day;    // 1..31
};

constexpr bool is_leap(std::int64_t year) noexcept {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

constexpr int days_in_month(std::int64_t year, int month) noexcept {
    constexpr int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    return (month == 2 && is_leap(year)) ? 29 : lengths[month - 1];
}

// Days since 1970-01-01 of a valid civil date. Counts in 400-year eras starting on March 1st,
// so that the leap day ends its year.
constexpr std::int64_t days_from_civil(std::int64_t year, int month, int day) noexcept {
    const std::int64_t y = year - (month <= 2 ? 1 : 0);
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;                                      // [0, 399]
    const std::int64_t mp = month > 2 ? month - 3 : month + 9;                   // [0, 11] from March
    const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;                       // [0, 365]
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;              // [0, 146096]
    return era * 146097 + doe - 719468;
}

// The civil date of a day count since 1970-01-01.
constexpr Date civil_from_days(std::int64_t days) noexcept {
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;                                   // [0, 146096]
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);            // [0, 365]
    const std::int64_t mp = (5 * doy + 2) / 153;                                 // [0, 11]
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return Date{year, month, day};
}

// Day of the week, Monday = 0 ... Sunday = 6 (1970-01-01 was a Thursday).
constexpr int weekday(std::int64_t days) noexcept {
    return static_cast<int>(floor_mod(days + 3, 7));
}

// Day of the year, January 1st = 1.
constexpr int day_of_year(std::int64_t year, int month, int day) noexcept {
    return static_cast<int>(days_from_civil(year, month, day) - days_from_civil(year, 1, 1) + 1);
}

struct IsoWeek {
    std::int64_t year;  // the ISO year, which may differ from the civil year near January 1st
    int week;           // 1..53
    int weekday;        // Monday = 1 ... Sunday = 7
};

// ISO 8601 week date: weeks start on Monday and week 1 holds the year's first Thursday.
constexpr IsoWeek iso_week(std::int64_t days) noexcept {
    const int wd = weekday(days);
    const std::int64_t thursday = days - wd + 3;
    const std::int64_t iso_year = civil_from_days(thursday).year;
    const std::int64_t first = days_from_civil(iso_year, 1, 1);
    return IsoWeek{iso_year, static_cast<int>((thursday - first) / 7 + 1), wd + 1};
}

struct DayTime {
    std::int64_t days;         // days since 1970-01-01
    std::int64_t nanos_of_day; // [0, 86400e9)
};

// Splits nanoseconds since the epoch (not NaT) into the day and the time within it.
constexpr DayTime split_nanos(std::int64_t nanos) noexcept {
    return DayTime{floor_div(nanos, kNanosPerDay), floor_mod(nanos, kNanosPerDay)};
}

struct TimeOfDay {
    int hour;
    int minute;
    int second;
    std::int64_t nanosecond;  // within the second
};

constexpr TimeOfDay time_of_day(std::int64_t nanos_of_day) noexcept {
    const std::int64_t secs = nanos_of_day / kNanosPerSecond;
    return TimeOfDay{static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                     static_cast<int>(secs % 60), nanos_of_day % kNanosPerSecond};
}

// Every calendar part of one timestamp, computed once.
struct Parts {
    Date date;
    TimeOfDay time;
    std::int64_t days;
    int weekday;      // Monday = 0
    int day_of_year;  // January 1st = 1
    IsoWeek iso;
};

constexpr Parts parts_from_nanos(std::int64_t nanos) noexcept {
    const DayTime dt = split_nanos(nanos);
    const Date d = civil_from_days(dt.days);
    return Parts{d,
                 time_of_day(dt.nanos_of_day),
                 dt.days,
                 weekday(dt.days),
                 static_cast<int>(dt.days - days_from_civil(d.year, 1, 1) + 1),
                 iso_week(dt.days)};
}

// Compile-time checks of the arithmetic at a few known dates.
static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11017);
static_assert(days_from_civil(1969, 12, 31) == -1);
static_assert(civil_from_days(-1).year == 1969 && civil_from_days(-1).month == 12 &&
              civil_from_days(-1).day == 31);
static_assert(civil_from_days(11016).month == 2 && civil_from_days(11016).day == 29);
static_assert(weekday(0) == 3);
static_assert(iso_week(days_from_civil(2021, 1, 3)).year == 2020 &&
              iso_week(days_from_civil(2021, 1, 3)).week == 53);
static_assert(iso_week(days_from_civil(2008, 12, 29)).year == 2009 &&
              iso_week(days_from_civil(2008, 12, 29)).week == 1);
static_assert(split_nanos(-1).days == -1 && split_nanos(-1).nanos_of_day == kNanosPerDay - 1);
static_assert(day_of_year(2020, 12, 31) == 366);

}  // namespace orvane::civil

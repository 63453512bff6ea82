// The ISO layout reader: one ISO text's layout, its texts read into nanoseconds, and m/d/yyyy.
#pragma once

#include "orvane/civil_date.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace orvane::dates::detail {
namespace civil = orvane::civil;

// The layout of one ISO text: 'd' marks a digit of a date or time field or of a UTC offset, the
// offset's sign may be '+' or '-' in each value, any other character must appear as it is
// (separators, the offset's colon, 'Z'). Each value states its own offset: texts of local times
// across a daylight-saving change have two.
struct Layout {
    bool month_day_year = false;  // m/d/yyyy (one or two digits for month and day); tmpl unused
    std::string tmpl;
    bool has_time = false;
    bool has_seconds = false;
    int frac_digits = 0;
    bool aware = false;
    std::size_t offset_at = 0;  // position of a (+|-)HH:MM offset's sign; 0 for none
    // The template as 8-byte words: the fixed characters (zero at digits and past the end) and
    // a mask of the digit positions, for a word-at-a-time check of each value.
    static constexpr std::size_t kWords = 5;
    std::uint64_t fixed[kWords] = {};
    std::uint64_t digits[kWords] = {};
    std::uint64_t free[kWords] = {};  // the offset's sign, checked by offset_of
    std::size_t words = 0;

    void prepare() {
        unsigned char f[kWords * 8] = {}, d[kWords * 8] = {}, v[kWords * 8] = {};
        for (std::size_t k = 0; k < tmpl.size() && k < kWords * 8; ++k) {
            if (tmpl[k] == 'd') d[k] = 0xFF;
            else if (offset_at && k == offset_at) v[k] = 0xFF;
            else f[k] = static_cast<unsigned char>(tmpl[k]);
        }
        std::memcpy(fixed, f, sizeof f);
        std::memcpy(digits, d, sizeof d);
        std::memcpy(free, v, sizeof v);
        words = (tmpl.size() + 7) / 8;
    }

    // True when the text (of the template's length) has a digit at every digit position and the
    // template's character everywhere else but at the offset's sign.
    bool matches(const char* s, std::size_t n) const {
        if (n != tmpl.size() || n > kWords * 8) return false;
        std::uint64_t buf[kWords] = {};
        std::memcpy(buf, s, n);
        constexpr std::uint64_t zeros = 0x3030303030303030ULL, high = 0x8080808080808080ULL;
        for (std::size_t w = 0; w < words; ++w) {
            const std::uint64_t x = buf[w], m = digits[w];
            if ((x & ~m & ~free[w]) != fixed[w]) return false;
            // Every byte of y in '0'..'9' (ASCII texts only, so no carry crosses a byte).
            const std::uint64_t y = (x & m) | (zeros & ~m);
            if (((y + 0x4646464646464646ULL) | (y - zeros)) & high) return false;
        }
        return true;
    }

    // The UTC offset a text of the layout states (local time minus UTC), in seconds; false for a
    // sign other than '+' or '-' or hours and minutes out of range (pandas then decides). The
    // last offset read is kept: a column's texts mostly state one or two.
    bool offset_of(const char* s, std::int64_t& seconds);
    std::uint64_t last_offset_text = 0;  // the six characters of the last offset read; 0 for none
    std::int64_t last_offset_seconds = 0;
};

inline bool digit(char c) { return c >= '0' && c <= '9'; }
inline int num2(const char* s) { return (s[0] - '0') * 10 + (s[1] - '0'); }

inline bool Layout::offset_of(const char* s, std::int64_t& seconds) {
    seconds = 0;
    if (!offset_at) return true;
    std::uint64_t text = 0;
    std::memcpy(&text, s + offset_at, 6);
    if (text == last_offset_text) {
        seconds = last_offset_seconds;
        return true;
    }
    const char sign = s[offset_at];
    const int h = num2(s + offset_at + 1), m = num2(s + offset_at + 4);
    if ((sign != '+' && sign != '-') || h > 23 || m > 59) return false;
    seconds = (sign == '-' ? -1 : 1) * (h * 3600LL + m * 60LL);
    last_offset_text = text;
    last_offset_seconds = seconds;
    return true;
}

// Reads one value of the layout into wall-clock nanoseconds; false when a field is out of range
// (pandas then decides, and reports the error).
inline bool read_value(const Layout& l, const char* s, std::int64_t& wall) {
    const int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + num2(s + 2);
    const int month = num2(s + 5), day = num2(s + 8);
    // Well inside the nanosecond range, so no value can overflow it.
    if (year < 1678 || year > 2261 || month < 1 || month > 12 || day < 1 ||
        day > civil::days_in_month(year, month))
        return false;
    std::int64_t secs = 0, frac = 0;
    if (l.has_time) {
        const int hour = num2(s + 11), minute = num2(s + 14);
        int second = 0;
        if (hour > 23 || minute > 59) return false;
        if (l.has_seconds) {
            second = num2(s + 17);
            if (second > 59) return false;
            if (l.frac_digits) {
                for (int i = 0; i < l.frac_digits; ++i) frac = frac * 10 + (s[20 + i] - '0');
                for (int i = l.frac_digits; i < 9; ++i) frac *= 10;
            }
        }
        secs = hour * 3600LL + minute * 60LL + second;
    }
    wall = civil::days_from_civil(year, month, day) * civil::kNanosPerDay + secs * civil::kNanosPerSecond + frac;
    return true;
}


// The layout of a text of the form YYYY-MM-DD[(' '|'T')HH:MM[:SS[.f{1,9}]][Z|(+|-)HH:MM]], or none.
std::optional<Layout> layout_of(const char* s, std::size_t n);

// m/d/yyyy with one or two digits for month and day and four for the year (see iso_layout.cpp).
bool month_day_year_fields(const char* s, std::size_t n, int& year, int& month, int& day);
// True when pandas takes month/day/year order from this first value of a column.
bool pandas_reads_month_first(const char* s, std::size_t n);
// One m/d/yyyy text as wall-clock nanoseconds (midnight); false outside the range read natively.
bool read_month_day_year(const char* s, std::size_t n, std::int64_t& wall);

}  // namespace orvane::dates::detail

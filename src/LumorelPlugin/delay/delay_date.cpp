/*
 * Turns a date text into milliseconds since 1970 by trying four strict layouts in turn. For each
 * try a new cursor walks the text and fills a new set of fields, so a failed try leaves nothing
 * behind. Fields are range-checked before conversion, which uses calendar arithmetic when the text
 * names a zone and mktime when it does not.
 */
#include "LumorelPlugin/delay/delay_date.h"

#include <cctype>
#include <ctime>

namespace lumorel::plugin {

namespace {

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int millis = 0;
};

class Cursor {
 public:
  explicit Cursor(const std::string& text) : text_(text) {}
  // Reads exactly `count` digits. On failure neither the position nor `out` changes.
  bool digits(size_t count, int& out) {
    if (pos_ + count > text_.size()) return false;
    int value = 0;
    for (size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    out = value;
    return true;
  }
  bool literal(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool atEnd() const { return pos_ == text_.size(); }
  // One or more digits of a fraction of a second, kept to milliseconds.
  bool fraction(int& millis) {
    size_t count = 0;
    millis = 0;
    while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
      // Digits after the third are consumed but dropped, so .1239 gives 123.
      if (count < 3) millis = millis * 10 + (text_[pos_] - '0');
      ++count;
      ++pos_;
    }
    // Short fractions are scaled up: .5 becomes 500 ms.
    for (size_t i = count; i < 3; ++i) millis *= 10;
    return count > 0;
  }

 private:
  // Held by reference, so the text must outlive the cursor.
  const std::string& text_;
  size_t pos_ = 0;
};

bool isLeap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

bool validFields(const Fields& f) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (f.month < 1 || f.month > 12 || f.day < 1) return false;
  const int days = kDays[f.month - 1] + (f.month == 2 && isLeap(f.year) ? 1 : 0);
  // Hour 24 and a leap second (60) are refused.
  return f.day <= days && f.hour <= 23 && f.minute <= 59 && f.second <= 59;
}

// yyyy-MM-ddTHH:mm:ss
bool dateAndTime(Cursor& c, Fields& f) {
  return c.digits(4, f.year) && c.literal('-') && c.digits(2, f.month) && c.literal('-') &&
         c.digits(2, f.day) && c.literal('T') && c.digits(2, f.hour) && c.literal(':') &&
         c.digits(2, f.minute) && c.literal(':') && c.digits(2, f.second) && validFields(f);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int m, int d) {
  // January and February count as months of the year before, which puts the leap day at the end of
  // the shifted year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the shifted year, from 0 at March 1; April 1 gives (153 + 2) / 5 = 31.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years. For 1970-01-01 the era is 4 and doe is 135080, so
  // 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

int64_t utcMs(const Fields& f) {
  const int64_t days = daysFromCivil(f.year, f.month, f.day);
  return ((days * 24 + f.hour) * 60 + f.minute) * 60000LL + f.second * 1000LL + f.millis;
}

std::optional<int64_t> internetDateTime(const std::string& text, bool withFraction) {
  Cursor c(text);
  Fields f;
  if (!dateAndTime(c, f)) return std::nullopt;
  if (withFraction && !(c.literal('.') && c.fraction(f.millis))) return std::nullopt;
  int64_t offsetMinutes = 0;
  if (c.literal('Z')) {
  } else if (c.peek('+') || c.peek('-')) {
    const int sign = c.peek('-') ? -1 : 1;
    c.literal(sign < 0 ? '-' : '+');
    int hours = 0, minutes = 0;
    if (!c.digits(2, hours)) return std::nullopt;
    // The result is ignored because the colon is optional: +0530 reads like +05:30.
    c.literal(':');
    if (!c.digits(2, minutes) || hours > 23 || minutes > 59) return std::nullopt;
    offsetMinutes = sign * (hours * 60 + minutes);
  } else {
    return std::nullopt;
  }
  if (!c.atEnd()) return std::nullopt;
  // Local time minus its offset is UTC: 18:00+02:00 is 16:00Z.
  return utcMs(f) - offsetMinutes * 60000;
}

std::optional<int64_t> localDateTime(const std::string& text, bool withFraction) {
  Cursor c(text);
  Fields f;
  if (!dateAndTime(c, f)) return std::nullopt;
  // Without a zone the fraction must have exactly three digits, while the zoned form takes one or
  // more.
  if (withFraction && !(c.literal('.') && c.digits(3, f.millis))) return std::nullopt;
  if (!c.atEnd()) return std::nullopt;
  std::tm local{};
  local.tm_year = f.year - 1900;
  local.tm_mon = f.month - 1;
  local.tm_mday = f.day;
  local.tm_hour = f.hour;
  local.tm_min = f.minute;
  local.tm_sec = f.second;
  // A negative value makes mktime work out itself whether daylight saving applies on that date.
  local.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&local);
  if (seconds == static_cast<std::time_t>(-1) && !(local.tm_year == 69 && local.tm_mday == 31))
    return std::nullopt;
  // mktime moves a time inside a daylight-saving gap; such a wall-clock time never happens.
  if (local.tm_hour != f.hour || local.tm_min != f.minute || local.tm_mday != f.day) return std::nullopt;
  return static_cast<int64_t>(seconds) * 1000 + f.millis;
}

}  // namespace

// The first two tries demand a zone and the last two refuse one, and a fraction is either required
// or not accepted, so a text fits at most one layout.
std::optional<int64_t> parseDelayDateMs(const std::string& text) {
  if (auto ms = internetDateTime(text, true)) return ms;
  if (auto ms = internetDateTime(text, false)) return ms;
  tzset();
  if (auto ms = localDateTime(text, true)) return ms;
  return localDateTime(text, false);
}

}  // namespace lumorel::plugin

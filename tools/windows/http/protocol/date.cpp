#include "http/protocol/date.hpp"

#include <algorithm>
#include <array>

#include "text.hpp"

namespace http {

namespace {

constexpr std::int64_t secondsPerDay = 86400;

constexpr std::array<std::string_view, 7> shortDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> longDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                      "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date. Years are shifted to
// start in March so the leap day falls at the end of the year.
constexpr std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

struct Civil {
  std::int64_t year;
  int month;
  int day;
};

constexpr Civil civilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
  const int day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  const int month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

static_assert(daysFromCivil(1970, 1, 1) == 0);
static_assert(daysFromCivil(2000, 3, 1) == 11017);
static_assert(civilFromDays(11016).month == 2 && civilFromDays(11016).day == 29);

constexpr std::int64_t earliest = daysFromCivil(0, 1, 1) * secondsPerDay;
constexpr std::int64_t latest = daysFromCivil(10000, 1, 1) * secondsPerDay - 1;

constexpr bool isLeapYear(std::int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

constexpr int daysInMonth(std::int64_t year, int month) {
  constexpr std::array<int, 12> lengths = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : lengths[static_cast<std::size_t>(month - 1)];
}

void writeDigits(char* out, std::int64_t value, int count) {
  for (int i = count - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// A cursor over the value; each step either consumes what it expects or fails.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : text_(text) {}

  bool atEnd() const { return pos_ == text_.size(); }

  bool literal(std::string_view expected) {
    if (text_.substr(pos_, expected.size()) != expected) return false;
    pos_ += expected.size();
    return true;
  }

  // A run of one or more spaces stands for each space of a form.
  bool spaces() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
    return pos_ > start;
  }

  // Index of the name that the text continues with, compared without case.
  template <std::size_t N>
  std::optional<int> name(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
      const std::string_view candidate = names[i];
      if (text::startsWithIgnoreAsciiCase(text_.substr(pos_), candidate)) {
        pos_ += candidate.size();
        return static_cast<int>(i);
      }
    }
    return std::nullopt;
  }

  std::optional<int> number(std::size_t minDigits, std::size_t maxDigits) {
    int value = 0;
    std::size_t count = 0;
    while (count < maxDigits && pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      value = value * 10 + (text_[pos_] - '0');
      ++pos_;
      ++count;
    }
    if (count < minDigits) return std::nullopt;
    return value;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

struct Fields {
  std::int64_t year = 0;
  int month = 0;  // 1 to 12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

bool readTime(DateReader& in, Fields& f) {
  const auto hour = in.number(2, 2);
  if (!hour || !in.literal(":")) return false;
  const auto minute = in.number(2, 2);
  if (!minute || !in.literal(":")) return false;
  const auto second = in.number(2, 2);
  if (!second) return false;
  f.hour = *hour;
  f.minute = *minute;
  f.second = *second;
  return true;
}

bool readMonth(DateReader& in, Fields& f) {
  const auto month = in.name(months);
  if (!month) return false;
  f.month = *month + 1;
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool readImfFixdate(std::string_view value, Fields& f) {
  DateReader in(value);
  if (!in.name(shortDays) || !in.literal(",") || !in.spaces()) return false;
  const auto day = in.number(2, 2);
  if (!day || !in.spaces() || !readMonth(in, f) || !in.spaces()) return false;
  const auto year = in.number(4, 4);
  if (!year || !in.spaces() || !readTime(in, f) || !in.spaces()) return false;
  f.day = *day;
  f.year = *year;
  return in.literal("GMT") && in.atEnd();
}

// "Sunday, 06-Nov-94 08:49:37 GMT". Only the zone GMT is read: the form is
// obsolete and defined for GMT alone, and a date that cannot be placed for
// sure is better treated as no date (the full response) than misread.
bool readRfc850(std::string_view value, Fields& f) {
  DateReader in(value);
  if (!in.name(longDays) || !in.literal(",") || !in.spaces()) return false;
  const auto day = in.number(2, 2);
  if (!day || !in.literal("-") || !readMonth(in, f) || !in.literal("-")) return false;
  const auto year = in.number(2, 2);
  if (!year || !in.spaces() || !readTime(in, f) || !in.spaces()) return false;
  f.day = *day;
  f.year = *year >= 69 ? 1900 + *year : 2000 + *year;
  return in.literal("GMT") && in.atEnd();
}

// "Sun Nov  6 08:49:37 1994"; the day's padding space merges into the run of
// spaces, so one or two digits follow it.
bool readAsctime(std::string_view value, Fields& f) {
  DateReader in(value);
  if (!in.name(shortDays) || !in.spaces() || !readMonth(in, f) || !in.spaces()) return false;
  const auto day = in.number(1, 2);
  if (!day || !in.spaces() || !readTime(in, f) || !in.spaces()) return false;
  const auto year = in.number(4, 4);
  if (!year) return false;
  f.day = *day;
  f.year = *year;
  return in.atEnd();
}

// The day name is not checked against the date: it carries no information
// that the date does not, and senders that get it wrong still mean the date.
std::optional<std::int64_t> toSeconds(const Fields& f) {
  // Second 60 is the leap second that the grammar allows; it counts as the
  // first second of the next minute.
  if (f.day < 1 || f.day > daysInMonth(f.year, f.month) || f.hour > 23 || f.minute > 59 ||
      f.second > 60) {
    return std::nullopt;
  }
  return daysFromCivil(f.year, f.month, f.day) * secondsPerDay + f.hour * 3600 + f.minute * 60 +
         f.second;
}

}  // namespace

void writeHttpDate(std::int64_t seconds, char* out) {
  seconds = std::clamp(seconds, earliest, latest);
  // Floor division, so times before the epoch land on the right day.
  std::int64_t days = seconds / secondsPerDay;
  std::int64_t secondOfDay = seconds % secondsPerDay;
  if (secondOfDay < 0) {
    secondOfDay += secondsPerDay;
    --days;
  }
  const Civil date = civilFromDays(days);
  // 1970-01-01 was a Thursday.
  const std::int64_t weekday = ((days + 4) % 7 + 7) % 7;

  const std::string_view dayName = shortDays[static_cast<std::size_t>(weekday)];
  const std::string_view monthName = months[static_cast<std::size_t>(date.month - 1)];
  std::copy(dayName.begin(), dayName.end(), out);
  out[3] = ',';
  out[4] = ' ';
  writeDigits(out + 5, date.day, 2);
  out[7] = ' ';
  std::copy(monthName.begin(), monthName.end(), out + 8);
  out[11] = ' ';
  writeDigits(out + 12, date.year, 4);
  out[16] = ' ';
  writeDigits(out + 17, secondOfDay / 3600, 2);
  out[19] = ':';
  writeDigits(out + 20, secondOfDay / 60 % 60, 2);
  out[22] = ':';
  writeDigits(out + 23, secondOfDay % 60, 2);
  std::copy_n(" GMT", 4, out + 25);
}

std::string_view httpDateView(std::int64_t seconds) {
  // A server writes the same few times over and over (the current second, a
  // file's modification time): each thread keeps the last two it wrote.
  struct Written {
    bool set = false;
    std::int64_t seconds = 0;
    char text[httpDateLength];
  };
  thread_local Written recent[2];
  thread_local unsigned next = 0;
  for (const Written& w : recent) {
    if (w.set && w.seconds == seconds) return std::string_view(w.text, httpDateLength);
  }
  Written& w = recent[next];
  next ^= 1u;
  writeHttpDate(seconds, w.text);
  w.seconds = seconds;
  w.set = true;
  return std::string_view(w.text, httpDateLength);
}

std::string formatHttpDate(std::int64_t seconds) {
  return std::string(httpDateView(seconds));
}

std::optional<std::int64_t> parseHttpDate(std::string_view value) {
  Fields fields;
  if (readImfFixdate(value, fields)) return toSeconds(fields);
  fields = Fields{};
  if (readRfc850(value, fields)) return toSeconds(fields);
  fields = Fields{};
  if (readAsctime(value, fields)) return toSeconds(fields);
  return std::nullopt;
}

}  // namespace http

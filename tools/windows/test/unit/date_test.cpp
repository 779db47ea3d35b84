// HTTP-dates: writing IMF-fixdate and reading the three forms.
#include "http/protocol/date.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

TEST(HttpDate, WritesImfFixdate) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},  // before the epoch: floor, not truncation
      {951825600, "Tue, 29 Feb 2000 12:00:00 GMT"},
      {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},
      {-62135596800, "Mon, 01 Jan 0001 00:00:00 GMT"},
      {-11670912000, "Wed, 01 Mar 1600 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {253402300800, "Fri, 31 Dec 9999 23:59:59 GMT"},  // clamped: the length stays fixed
      {-62167219201, "Sat, 01 Jan 0000 00:00:00 GMT"},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(http::formatHttpDate(seconds), text) << seconds;
  }
}

TEST(HttpDate, ReadsWhatItWritesAcrossTheCalendar) {
  // A step that is not a whole number of days walks through every time of
  // day, weekday, month and leap-year rule.
  for (std::int64_t t = -62167219200; t <= 253402300799; t += 86400LL * 37 + 3607) {
    const std::string text = http::formatHttpDate(t);
    ASSERT_EQ(text.size(), http::httpDateLength) << t;
    ASSERT_EQ(http::parseHttpDate(text), t) << text;
  }
}

TEST(HttpDate, ReadsTheThreeForms) {
  const std::int64_t nov6 = 784111777;
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", nov6},
      {"Sunday, 06-Nov-94 08:49:37 GMT", nov6},
      {"Sun Nov  6 08:49:37 1994", nov6},
      {"Sun Nov 6 08:49:37 1994", nov6},
      {"Sun Nov 06 08:49:37 1994", nov6},
      // Names in any case; any run of spaces where the form has one.
      {"sUN, 06 nOV 1994 08:49:37 GMT", nov6},
      {"SUNDAY, 06-NOV-94 08:49:37 GMT", nov6},
      {"Sun,   06  Nov   1994  08:49:37    GMT", nov6},
      {"sun   nov    6   08:49:37   1994", nov6},
      // The day name is not checked against the date.
      {"Mon, 06 Nov 1994 08:49:37 GMT", nov6},
      // Two-digit years: 69 and above are 19xx, below 20xx.
      {"Wednesday, 01-Jan-69 00:00:00 GMT", -31536000},
      {"Sunday, 01-Jan-68 00:00:00 GMT", 3092601600},
      {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
      {"Sun, 06 Nov 1994 08:49:60 GMT", nov6 + 23},  // leap second
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(http::parseHttpDate(text), seconds) << text;
}

TEST(HttpDate, RejectsWhatNoFormReadsWhole) {
  const char* const cases[] = {
      "",
      "Sun, 06 Nov 1994 08:49:37 GMT ",  // trailing text
      " Sun, 06 Nov 1994 08:49:37 GMT",  // leading space
      "Sun, 06 Nov 1994 08:49:37 gmt",   // the zone is exact
      "Sun, 06 Nov 1994 08:49:37 UTC",
      "Sunday, 06-Nov-94 08:49:37 PST",  // RFC 850 is read in GMT only
      "Sun, 6 Nov 1994 08:49:37 GMT",    // two-digit day
      "Sun, 06 Nov 94 08:49:37 GMT",     // four-digit year
      "Sun,06 Nov 1994 08:49:37 GMT",    // the space is required
      "Sun, 06 Nov 1994 8:49:37 GMT",
      "Sun, 06-Nov-1994 08:49:37 GMT",
      "Sun, 06-Nov-94 08:49:37 GMT",       // short day name in RFC 850
      "Sunday, 06 Nov 1994 08:49:37 GMT",  // long day name in IMF-fixdate
      "Sun Nov  6 08:49:37 1994 GMT",
      "Sun Nov 106 08:49:37 1994",
      "Sun, 06 Nov 1994 08:49 GMT",
      "Sun, 29 Feb 1900 00:00:00 GMT",  // 1900 is not a leap year
      "Sun, 31 Apr 1994 00:00:00 GMT",
      "Sun, 00 Nov 1994 00:00:00 GMT",
      "Sun, 06 Nov 1994 24:00:00 GMT",
      "Sun, 06 Nov 1994 08:60:00 GMT",
      "Sun, 06 Nov 1994 08:49:61 GMT",
      "Sun, 06 Foo 1994 08:49:37 GMT",
      "Xyz, 06 Nov 1994 08:49:37 GMT",
      "1994-11-06T08:49:37Z",
  };
  for (const char* text : cases) EXPECT_EQ(http::parseHttpDate(text), std::nullopt) << text;
}

}  // namespace

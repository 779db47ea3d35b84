// Entity tags, the five conditional fields and the outcome they decide.
#include "files/preconditions.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using files::Condition;
using files::ModTime;
using files::PreconditionResult;

// The scan trims whitespace at both ends of the text, but blanks between the tag and what follows
// it stay in the rest: the second row gives W/"abc" and leaves a blank, a comma, a blank and "d",
// without the final tab. A tag keeps its quotes and its W/ prefix. Bytes from 0x80 up may stand
// inside the quotes; a space or DEL may not.
TEST(EntityTag, ScanTakesOneTagAndGivesTheRest) {
  struct Case {
    const char* text;
    // No value means that the scan has to fail, and the rest of such a row is not compared.
    std::optional<std::string> tag;
    std::string rest;
  };
  const Case cases[] = {
      {"\"abc\"", "\"abc\"", ""},
      {"  W/\"abc\" , \"d\"\t", "W/\"abc\"", " , \"d\""},
      {"\"\"", "\"\"", ""},
      {"\"a!#~\x80\xFF\"x", "\"a!#~\x80\xFF\"", "x"},
      {"\"a b\"", std::nullopt, ""},    // space inside
      {"\"a\x7F\"", std::nullopt, ""},  // DEL inside
      {"\"a\"b\"", "\"a\"", "b\""},
      {"\"abc", std::nullopt, ""},  // never closed
      {"\"", std::nullopt, ""},
      {"w/\"abc\"", std::nullopt, ""},  // only a capital W marks a weak tag
      {"W/abc", std::nullopt, ""},
      {"abc", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const std::optional<files::EntityTag> got = files::scanEntityTag(c.text);
    // This has to stop the test on a mismatch, since the lines below dereference both optionals.
    ASSERT_EQ(got.has_value(), c.tag.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->tag, *c.tag) << c.text;
      EXPECT_EQ(got->rest, c.rest) << c.text;
    }
  }
}

// A strong match needs equal text and no W/ on either side, while a weak match compares what is
// left once W/ is taken off.
TEST(EntityTag, StrongAndWeakComparison) {
  EXPECT_TRUE(files::strongMatch("\"a\"", "\"a\""));
  EXPECT_FALSE(files::strongMatch("W/\"a\"", "W/\"a\""));
  EXPECT_FALSE(files::strongMatch("\"a\"", "W/\"a\""));
  // Two empty tags are equal text and still no match. It matters because the outcome tests below
  // pass an empty Etag for the file.
  EXPECT_FALSE(files::strongMatch("", ""));
  EXPECT_TRUE(files::weakMatch("W/\"a\"", "\"a\""));
  EXPECT_TRUE(files::weakMatch("\"a\"", "W/\"a\""));
  EXPECT_FALSE(files::weakMatch("\"a\"", "\"b\""));
}

// One field value goes through both walks. An empty value is absent, but three blanks are a
// present field without a tag, so If-Match says no and If-None-Match says yes. Two tags with no
// comma between them are still both tried, which is how "b" is found after "a".
TEST(EntityTag, ListWalks) {
  struct Case {
    const char* value;
    const char* etag;
    Condition ifMatch;
    // Here yes means that nothing matched and the request may go on; no means that a tag or the
    // asterisk matched.
    Condition ifNoneMatch;
  };
  // This server sends no Etag, so most rows compare against the empty one.
  const Case cases[] = {
      {"", "", Condition::absent, Condition::absent},
      {"*", "", Condition::yes, Condition::no},
      {" , ,* junk", "", Condition::yes, Condition::no},
      {"\"a\"", "", Condition::no, Condition::yes},
      {"\"a\", *", "", Condition::yes, Condition::no},
      {"bogus, *", "", Condition::no, Condition::yes},  // the walk stops at the bad text
      {"\"a\" \"b\"", "\"b\"", Condition::yes, Condition::no},
      {"W/\"b\"", "\"b\"", Condition::no, Condition::no},  // strong versus weak comparison
      {"\"b\"", "W/\"b\"", Condition::no, Condition::no},
      {"\"a\",\"c\"", "\"b\"", Condition::no, Condition::yes},
      {"   ", "", Condition::no, Condition::yes},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(files::checkIfMatch(c.value, c.etag), c.ifMatch) << c.value << " vs " << c.etag;
    EXPECT_EQ(files::checkIfNoneMatch(c.value, c.etag), c.ifNoneMatch)
        << c.value << " vs " << c.etag;
  }
}

// The file's time in the rows below: Sun, 06 Nov 1994 08:49:37 GMT and a fraction.
const ModTime fileTime{784111777, 500000000};
// HTTP dates have no fraction, so this text names the second in which the file changed, not its
// exact time. The two constants below lie one second to either side, the smallest step a date
// field can express.
constexpr const char* atFileTime = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* secondBefore = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr const char* secondAfter = "Sun, 06 Nov 1994 08:49:38 GMT";

// The file's fraction is cut before comparing. At 784111777.5 against a date of 784111777 both
// sides become equal, so the file counts as unmodified; with the fraction kept, a client that
// sends back the file's own date would be told that it changed. If-Modified-Since applies to GET
// and HEAD in capitals, so "get" is absent like POST.
TEST(DateConditions, CompareWholeSeconds) {
  struct Case {
    const char* method;
    const char* value;
    // No value and a time of exactly zero both switch the two date conditions off.
    std::optional<ModTime> time;
    Condition ifUnmodifiedSince;
    Condition ifModifiedSince;
  };
  const Case cases[] = {
      {"GET", atFileTime, fileTime, Condition::yes, Condition::no},  // the fraction is cut
      {"GET", secondBefore, fileTime, Condition::no, Condition::yes},
      {"GET", secondAfter, fileTime, Condition::yes, Condition::no},
      {"HEAD", "Sunday, 06-Nov-94 08:49:37 GMT", fileTime, Condition::yes, Condition::no},
      {"POST", secondBefore, fileTime, Condition::no, Condition::absent},
      {"get", secondBefore, fileTime, Condition::no, Condition::absent},
      {"GET", "yesterday", fileTime, Condition::absent, Condition::absent},
      {"GET", "", fileTime, Condition::absent, Condition::absent},
      {"GET", secondBefore, std::nullopt, Condition::absent, Condition::absent},
      {"GET", secondBefore, ModTime{0, 0}, Condition::absent, Condition::absent},  // the epoch
      {"GET", "Thu, 01 Jan 1970 00:00:00 GMT", ModTime{0, 1}, Condition::yes, Condition::no},
  };
  for (const Case& c : cases) {
    // No method is passed here, so the POST and "get" rows still expect an answer from this check.
    EXPECT_EQ(files::checkIfUnmodifiedSince(c.value, c.time), c.ifUnmodifiedSince)
        << c.method << ' ' << c.value;
    EXPECT_EQ(files::checkIfModifiedSince(c.method, c.value, c.time), c.ifModifiedSince)
        << c.method << ' ' << c.value;
  }
  EXPECT_TRUE(files::isUnset(std::nullopt));
  EXPECT_TRUE(files::isUnset(ModTime{0, 0}));
  // One unit of the fraction is enough to make a time count as set, on either side of the epoch,
  // though the date checks then cut that fraction off.
  EXPECT_FALSE(files::isUnset(ModTime{0, 1}));
  EXPECT_FALSE(files::isUnset(ModTime{-1, 999999999}));
}

// A value that starts with an entity tag is decided by strong comparison, and text behind the tag
// is ignored. Otherwise it must be a date in the same second as the file; a later one is no match
// either. Unlike the other date conditions, an unreadable date gives no instead of absent, and a
// file time of zero is compared like any other.
TEST(DateConditions, IfRange) {
  struct Case {
    const char* method;
    const char* value;
    const char* etag;
    std::optional<ModTime> time;
    Condition expected;
  };
  const Case cases[] = {
      {"GET", "", "", fileTime, Condition::absent},
      {"POST", atFileTime, "", fileTime, Condition::absent},
      {"GET", atFileTime, "", fileTime, Condition::yes},
      {"HEAD", atFileTime, "", fileTime, Condition::yes},
      {"GET", secondAfter, "", fileTime, Condition::no},  // same second only
      {"GET", secondBefore, "", fileTime, Condition::no},
      {"GET", atFileTime, "", std::nullopt, Condition::no},
      {"GET", "Thu, 01 Jan 1970 00:00:00 GMT", "", ModTime{0, 0}, Condition::yes},
      {"GET", "not a date", "", fileTime, Condition::no},
      {"GET", "\"a\"", "", fileTime, Condition::no},
      {"GET", "\"a\" trailing", "\"a\"", fileTime, Condition::yes},
      {"GET", "W/\"a\"", "W/\"a\"", fileTime, Condition::no},  // weak tags never match
  };
  for (const Case& c : cases) {
    EXPECT_EQ(files::checkIfRange(c.method, c.value, c.etag, c.time), c.expected)
        << c.method << ' ' << c.value;
  }
}

// The rows fix the order of the checks: If-Match, or If-Unmodified-Since when that is absent; then
// If-None-Match, or If-Modified-Since when that is absent; then If-Range. With If-Match "x" and
// If-None-Match * the first check already fails, so the answer is preconditionFailed and not
// notModified.
TEST(Preconditions, DecideTheResponse) {
  struct Case {
    const char* what;
    const char* method;
    // A row names just the fields it sends; those left out stay empty and count as absent.
    files::ConditionalFields fields;
    // The same failed If-None-Match gives notModified for GET and HEAD but preconditionFailed for
    // POST.
    PreconditionResult result;
    // The range text that should survive. A row that leaves it out demands an empty one, which is
    // how the rows where If-Range drops the range are checked.
    const char* range = "";
  };
  const Case cases[] = {
      {"no conditions", "GET", {.range = "bytes=0-1"}, PreconditionResult::proceed, "bytes=0-1"},
      {"If-None-Match * on GET", "GET", {.ifNoneMatch = "*"}, PreconditionResult::notModified},
      {"If-None-Match * on HEAD", "HEAD", {.ifNoneMatch = "*"}, PreconditionResult::notModified},
      {"If-None-Match * on POST",
       "POST",
       {.ifNoneMatch = "*"},
       PreconditionResult::preconditionFailed},
      {"a tag in If-None-Match hides If-Modified-Since",
       "GET",
       {.ifNoneMatch = "\"x\"", .ifModifiedSince = secondAfter},
       PreconditionResult::proceed},
      {"a tag, then *", "GET", {.ifNoneMatch = "\"x\", *"}, PreconditionResult::notModified},
      {"no tag, then *", "GET", {.ifNoneMatch = "x, *"}, PreconditionResult::proceed},
      {"If-Match * hides If-Unmodified-Since",
       "GET",
       {.ifMatch = "*", .ifUnmodifiedSince = secondBefore},
       PreconditionResult::proceed},
      {"If-Match with a tag", "GET", {.ifMatch = "\"x\""}, PreconditionResult::preconditionFailed},
      {"If-Match unreadable", "GET", {.ifMatch = "x"}, PreconditionResult::preconditionFailed},
      {"If-Unmodified-Since a second early",
       "GET",
       {.ifUnmodifiedSince = secondBefore},
       PreconditionResult::preconditionFailed},
      {"If-Unmodified-Since at the time",
       "GET",
       {.ifUnmodifiedSince = atFileTime},
       PreconditionResult::proceed},
      {"If-Unmodified-Since unreadable",
       "GET",
       {.ifUnmodifiedSince = "soon"},
       PreconditionResult::proceed},
      {"412 comes before 304",
       "GET",
       {.ifMatch = "\"x\"", .ifNoneMatch = "*"},
       PreconditionResult::preconditionFailed},
      {"If-Modified-Since at the time",
       "GET",
       {.ifModifiedSince = atFileTime},
       PreconditionResult::notModified},
      {"If-Modified-Since a second early",
       "GET",
       {.ifModifiedSince = secondBefore},
       PreconditionResult::proceed},
      {"If-Modified-Since on POST",
       "POST",
       {.ifModifiedSince = atFileTime},
       PreconditionResult::proceed},
      {"If-Range at the time keeps the range",
       "GET",
       {.ifRange = atFileTime, .range = "bytes=0-1"},
       PreconditionResult::proceed,
       "bytes=0-1"},
      {"If-Range of another time drops it",
       "GET",
       {.ifRange = secondAfter, .range = "bytes=0-1"},
       PreconditionResult::proceed},
      {"If-Range with a tag drops it",
       "GET",
       {.ifRange = "\"x\"", .range = "bytes=0-1"},
       PreconditionResult::proceed},
      {"If-Range is ignored on POST",
       "POST",
       {.ifRange = "\"x\"", .range = "bytes=0-1"},
       PreconditionResult::proceed,
       "bytes=0-1"},
  };
  for (const Case& c : cases) {
    // The file has an empty Etag here, so no tag in a row can match and the asterisk alone can.
    const files::PreconditionOutcome got =
        files::evaluatePreconditions(c.method, c.fields, "", fileTime);
    EXPECT_EQ(got.result, c.result) << c.what;
    EXPECT_EQ(got.rangeText, c.range) << c.what;
  }
}

// Both fields would stop the request if compared with the file time used above. Were a zero time
// compared as the epoch, If-Unmodified-Since would pass, but If-Modified-Since would find the file
// older than its date and answer notModified.
TEST(Preconditions, AnUnsetTimeDisablesTheDateConditions) {
  const files::ConditionalFields fields{.ifUnmodifiedSince = secondBefore,
                                        .ifModifiedSince = secondAfter};
  for (const std::optional<ModTime>& time : {std::optional<ModTime>(), std::optional(ModTime{})}) {
    EXPECT_EQ(files::evaluatePreconditions("GET", fields, "", time).result,
              PreconditionResult::proceed);
  }
}

}  // namespace

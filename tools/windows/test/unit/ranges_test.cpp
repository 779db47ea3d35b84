// Range-set parsing, Content-Range values and the multipart/byteranges framing.
#include "files/ranges.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using files::ByteRange;
using files::RangeError;
using Ranges = std::vector<ByteRange>;

// One header value, the content size it is applied to and what should come out. A range is a start
// and a length, not a first and last position: bytes=0-9 becomes {0, 10}.
struct ParseCase {
  const char* text;
  std::int64_t size;
  Ranges ranges;
  RangeError error = RangeError::none;
};

// Errors and ranges are both compared, so a failing row also demands that no range is handed out
// beside the error.
void expectParse(const ParseCase& c) {
  const files::RangeSet got = files::parseRanges(c.text, c.size);
  EXPECT_EQ(got.error, c.error) << '"' << c.text << "\" on " << c.size;
  EXPECT_EQ(got.ranges, c.ranges) << '"' << c.text << "\" on " << c.size;
}

// A last position past the end is capped: 50-1000 of 100 bytes starts at 50 and keeps 50. A suffix
// counts from the end, so -10 starts at 100 - 10 = 90. A plus sign before a number and blanks
// around it are accepted. An empty value, or a set with nothing but commas, selects nothing and is
// no error.
TEST(RangeParsing, SelectsRangesInRequestOrder) {
  const ParseCase cases[] = {
      {"", 100, {}},
      {"bytes=0-", 100, {{0, 100}}},
      {"bytes=-10", 100, {{90, 10}}},
      {"bytes=50-1000", 100, {{50, 50}}},
      {"bytes=+0-+4", 100, {{0, 5}}},
      {"bytes=0-0", 100, {{0, 1}}},
      {"bytes=99-99", 100, {{99, 1}}},
      {"bytes=-1000", 100, {{0, 100}}},  // a suffix longer than the content is capped
      {"bytes=-+5", 100, {{95, 5}}},
      {"bytes=0-9,0-9", 100, {{0, 10}, {0, 10}}},  // neither merged nor dropped
      {"bytes=20-29,0-9,5-14", 100, {{20, 10}, {0, 10}, {5, 10}}},
      {"bytes= 1 - 2 ,\t3-4\r\n", 100, {{1, 2}, {3, 2}}},
      {"bytes=", 100, {}},
      {"bytes=, ,\t,", 100, {}},
      {"bytes=100-,0-0", 100, {{0, 1}}},     // an element that overlaps nothing is dropped
      {"bytes=100-abc,0-0", 100, {{0, 1}}},  // ...without reading its last
      {"bytes=0-9223372036854775807", 100, {{0, 100}}},
  };
  for (const ParseCase& c : cases) expectParse(c);
}

// The error needs at least one dropped element and no kept one: -0 alone fails, but with 10-19
// beside it the request succeeds with that single range. With a size of 0 both forms, 0- and -5,
// have nothing to select.
TEST(RangeParsing, FailsToOverlapOnlyWhenNothingIsKept) {
  const ParseCase cases[] = {
      {"bytes=100-", 100, {}, RangeError::noOverlap},
      {"bytes=100-,200-300", 100, {}, RangeError::noOverlap},
      {"bytes=0-", 0, {}, RangeError::noOverlap},
      // A suffix that selects no bytes counts as overlapping nothing.
      {"bytes=-0", 100, {}, RangeError::noOverlap},
      {"bytes=-5", 0, {}, RangeError::noOverlap},
      {"bytes=-0,10-19", 100, {{10, 10}}},
  };
  for (const ParseCase& c : cases) expectParse(c);
}

// A bad element outweighs ranges already kept as well as elements that overlap nothing. The unit
// must be exactly "bytes" in lower case, a last position below the first is invalid, and
// 9223372036854775808 is one more than a signed 64-bit number holds.
TEST(RangeParsing, InvalidAnywhereDiscardsEverything) {
  const char* const cases[] = {
      "bytes=5-3",
      "Bytes=0-1",
      "bytes =0-1",
      "items=0-1",
      "bytes=5",
      "bytes=0-1,5",  // ranges kept before the bad element are discarded
      "bytes=0-1,5-3",
      "bytes=-",
      "bytes=--5",
      "bytes=5--3",
      "bytes=5--",
      "bytes=a-5",
      "bytes=5-b",
      "bytes=-b",
      "bytes=1 2-3",
      "bytes=+-5",
      "bytes=0-9223372036854775808",  // beyond 64 bits
      "bytes=-99999999999999999999",
      "bytes=0-1,5-x,2-3",  // an element after the bad one does not save it
  };
  for (const char* text : cases) expectParse({text, 100, {}, RangeError::invalid});
  // The set holds a good, a bad and a non-overlapping element, and invalid is the error that wins.
  expectParse({"bytes=0-1,5-3,100-", 100, {}, RangeError::invalid});
  EXPECT_EQ(files::rangeErrorText(RangeError::invalid), "invalid range");
  EXPECT_EQ(files::rangeErrorText(RangeError::noOverlap), "invalid range: failed to overlap");
}

// The last position is start + length - 1, so {90, 10} ends at 99. The total follows the slash,
// and positions beyond 32 bits must come out whole.
TEST(RangeParsing, ContentRangeValues) {
  EXPECT_EQ(files::contentRange({0, 100}, 100), "bytes 0-99/100");
  EXPECT_EQ(files::contentRange({90, 10}, 100), "bytes 90-99/100");
  EXPECT_EQ(files::contentRange({0, 1}, 1), "bytes 0-0/1");
  EXPECT_EQ(files::contentRange({9000000000, 1}, 9000000001),
            "bytes 9000000000-9000000000/9000000001");
}

TEST(Multipart, BoundaryIsLowercaseHexOfTheBytes) {
  std::array<unsigned char, files::boundaryRandomBytes> random{};
  // Multiples of 9 give the bytes different values: the second is 0x09, which needs its leading
  // zero, and 28 * 9 = 252 gives fc near the end.
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<unsigned char>(i * 9);
  random[0] = 0xAB;
  // The last of the 30 bytes; 29 * 9 = 261 would have wrapped to 5. It shows that the final byte
  // is written out, with two digits.
  random[29] = 0x0F;
  const std::string boundary = files::makeBoundary(random);
  EXPECT_EQ(boundary, "ab09121b242d363f48515a636c757e879099a2abb4bdc6cfd8e1eaf3fc0f");
}

// Pulls the whole body out of the step generator, with `content` as the file.
std::string pullBody(files::MultipartBody& body, const std::string& content) {
  std::string out;
  // A write step carries framing bytes of its own, and the other kind names a stretch of the file
  // to copy. The body is used up afterwards, so a second pull needs a new one.
  for (auto step = body.next(); step.kind != files::MultipartBody::Step::Kind::done;
       step = body.next()) {
    if (step.kind == files::MultipartBody::Step::Kind::write) {
      out += step.bytes;
    } else {
      // Offsets count from the start of the file, not from the end of the previous range. A length
      // that ran past the end would be cut short by substr and show up as a wrong total.
      out += content.substr(static_cast<std::size_t>(step.offset),
                            static_cast<std::size_t>(step.length));
    }
  }
  return out;
}

// Letters repeat after 26 bytes, so the text shows which offset was read: bytes 20 to 29 are
// UVWXYZABCD.
std::string hundredBytes() {
  std::string content;
  for (int i = 0; i < 100; ++i) content += static_cast<char>('A' + i % 26);
  return content;
}

// The total adds up from a 60-character boundary: 137 bytes of header and 10 of content for the
// first part, 141 and 10 for the second, whose delimiter starts with CR LF and whose Content-Range
// is two digits longer, then 68 for the closing line.
TEST(Multipart, TwoRangesOfAHundredBytesMake366) {
  const std::string boundary(files::boundaryLength, 'b');
  const std::string type = "text/plain; charset=utf-8";
  const Ranges ranges = {{0, 10}, {20, 10}};
  // No boundary is passed to the count, so it holds just for boundaries of boundaryLength
  // characters.
  EXPECT_EQ(files::multipartSize(ranges, type, 100), 366);

  files::MultipartBody body(ranges, boundary, type, 100);
  EXPECT_EQ(body.size(), 366);
  const std::string content = hundredBytes();
  const std::string expected = "--" + boundary +
                               "\r\n"
                               "Content-Range: bytes 0-9/100\r\n"
                               "Content-Type: text/plain; charset=utf-8\r\n"
                               "\r\n"
                               "ABCDEFGHIJ"
                               "\r\n--" +
                               boundary +
                               "\r\n"
                               "Content-Range: bytes 20-29/100\r\n"
                               "Content-Type: text/plain; charset=utf-8\r\n"
                               "\r\n"
                               "UVWXYZABCD"
                               "\r\n--" +
                               boundary + "--\r\n";
  const std::string pulled = pullBody(body, content);
  EXPECT_EQ(pulled, expected);
  EXPECT_EQ(pulled.size(), 366u);
  // Once done, the generator stays done.
  EXPECT_EQ(body.next().kind, files::MultipartBody::Step::Kind::done);
}

// The count is worked out apart from the bytes that are sent, so both must agree for adjacent,
// repeated, overlapping and unordered ranges and for an empty type.
TEST(Multipart, CountMatchesTheFramingBytes) {
  const std::string content = hundredBytes();
  const std::string boundary(files::boundaryLength, '7');
  const std::vector<Ranges> layouts = {
      {{0, 1}, {99, 1}},
      {{0, 50}, {50, 50}},
      {{0, 10}, {0, 10}, {0, 10}},
      {{5, 5}, {90, 10}, {0, 9}, {10, 89}},
  };
  for (const char* type : {"text/plain; charset=utf-8", "", "application/octet-stream"}) {
    for (const Ranges& ranges : layouts) {
      files::MultipartBody body(ranges, boundary, type, 100);
      std::int64_t framing = 0;
      for (std::size_t i = 0; i < ranges.size(); ++i) {
        // The CR LF that ends one part's content belongs to the next part's header or to the
        // closing line, so nothing else has to be added.
        framing += static_cast<std::int64_t>(body.partHeader(i).size()) + ranges[i].length;
      }
      framing += static_cast<std::int64_t>(body.closing().size());
      const std::int64_t count = files::multipartSize(ranges, type, 100);
      EXPECT_EQ(count, framing) << ranges.size() << " parts, type \"" << type << '"';
      EXPECT_EQ(body.size(), count);
      EXPECT_EQ(static_cast<std::int64_t>(pullBody(body, content).size()), count);
    }
  }
  // Wide numbers change the Content-Range lengths.
  const Ranges big = {{0, 1}, {9999999999, 1}};
  files::MultipartBody body(big, boundary, "x/y", 10000000000);
  // The 2 stands for the one content byte of each range. Nothing is pulled here, since that would
  // take a file of ten billion bytes.
  EXPECT_EQ(body.partHeader(1).size() + body.partHeader(0).size() + body.closing().size() + 2,
            static_cast<std::size_t>(files::multipartSize(big, "x/y", 10000000000)));
}

}  // namespace

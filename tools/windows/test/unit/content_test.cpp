// The content response driven through the response writer on small real
// files: status, header section and the body bytes the connection would send.
#include "files/content.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "host/file.hpp"
#include "http/protocol/request.hpp"
#include "http/protocol/response.hpp"
#include "temp_dir.hpp"

namespace {

using files::ModTime;
using Fields = std::vector<std::pair<std::string, std::string>>;

// 14 Nov 2023 22:13:20 UTC and a half; the fraction never shows.
constexpr ModTime fileTime{1'700'000'000, 500'000'000};
// The whole second of fileTime, as HTTP dates carry no fraction. The two constants after it lie
// one second to either side, so the condition tests can tell an equal date from a neighbouring
// one.
constexpr const char* lastModified = "Tue, 14 Nov 2023 22:13:20 GMT";
constexpr const char* secondBefore = "Tue, 14 Nov 2023 22:13:19 GMT";
constexpr const char* secondAfter = "Tue, 14 Nov 2023 22:13:21 GMT";
constexpr const char* css = "text/css; charset=utf-8";

// The byte at offset n is the digit n % 10, so a body shows where in a decade it starts: offset 90
// begins with "0". Offsets a multiple of ten apart look alike, which is why the range tests also
// check Content-Range.
std::string hundredBytes() {
  std::string s;
  for (int i = 0; i < 100; ++i) s += static_cast<char>('0' + i % 10);
  return s;
}

// Every boundary drawn in these tests is "abab...".
bool fixedRandom(unsigned char* out, std::size_t n) {
  std::memset(out, 0xAB, n);
  return true;
}
// Reports failure and leaves the buffer untouched, to drive the path where no boundary can be
// made.
bool failingRandom(unsigned char*, std::size_t) {
  return false;
}
// Thirty bytes of 0xAB written as lower-case hex give these 60 characters. The expected multipart
// bodies and their lengths depend on that count.
std::string fixedBoundary() {
  std::string b;
  for (int i = 0; i < 30; ++i) b += "ab";
  return b;
}

// Pulls a body source as the connection does, in small uneven steps so that
// pieces are taken in several parts.
std::string pull(http::BodySource& source, std::int64_t limit) {
  std::string out;
  // A piece counts as taken only through advance(), so next() is asked again after each partial
  // step and has to continue where the last one stopped. The limit caps the total even when the
  // source has more to give.
  while (static_cast<std::int64_t>(out.size()) < limit) {
    const std::int64_t room = limit - static_cast<std::int64_t>(out.size());
    http::BodySource::Piece p = source.next();
    if (p.kind == http::BodySource::Piece::Kind::bytes) {
      const std::string_view b = p.bytes.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(
                                                       {room, 7, std::int64_t(p.bytes.size())})));
      out += b;
      source.advance(static_cast<std::int64_t>(b.size()));
    } else if (p.kind == http::BodySource::Piece::Kind::file) {
      char buffer[37];
      // At most 37 bytes a read, and never past the piece or the limit. A piece of 100 bytes is
      // taken as 37, 37 and 26.
      const auto want = static_cast<std::size_t>(
          std::min<std::int64_t>({room, p.length, std::int64_t(sizeof buffer)}));
      const std::int64_t n = p.file->readAt(buffer, want, p.offset);
      if (n <= 0) break;  // the file ended or failed: the body ends short
      out.append(buffer, static_cast<std::size_t>(n));
      source.advance(n);
    } else {
      // Any piece that holds neither bytes nor a file range ends the body, even below the limit.
      break;
    }
  }
  return out;
}

// The response as the connection would send it, with the date blanked out.
std::string wire(http::ResponseWriter& w) {
  // The replacement runs on the header bytes alone, so body content is compared exactly as sent.
  std::string out =
      std::regex_replace(w.headerBytes(), std::regex("Date: [^\r]*\r\n"), "Date: D\r\n");
  // Segments are joined in order: one with a source is pulled up to its own limit, any other is
  // copied from memory. Pulling advances the source, so take the wire form of a response only
  // once.
  for (auto& segment : w.outgoing().segments) {
    out += segment.source ? pull(*segment.source, segment.limit) : std::string(segment.view());
  }
  return out;
}

// What one response produced: its full text, the body bytes the writer counted, and the length it
// announced. Comparing the last two shows whether a body ended short.
struct Served {
  std::string wire;
  std::int64_t written = 0, declared = -1;
};

class ContentResponse : public ::testing::Test {
 protected:
  // The defaults describe a plain GET of a 100-byte style sheet with a known time, so a test sets
  // only the fields it is about. Setting size apart from content lets the announced length
  // disagree with the file.
  struct Call {
    std::string method = "GET";
    Fields request;
    Fields preset;  ///< response fields set before the content response runs
    std::string name = "page.css";
    std::string content = hundredBytes();
    std::optional<ModTime> modTime = fileTime;
    std::optional<std::int64_t> size;  ///< the content's size unless given
    files::RandomSource random = fixedRandom;
  };

  // Only the method and headers are filled in. The file name reaches serveContent as its own
  // argument, so the request path plays no part here.
  static http::Request requestOf(const Call& c) {
    http::Request r;
    r.method = c.method;
    std::vector<http::Headers::Field> fields;
    for (const auto& [name, value] : c.request) fields.push_back({name, value});
    r.headers = http::Headers(std::move(fields));
    return r;
  }

  // Runs one call from start to end on a newly written and newly opened file, so nothing kept with
  // an open file passes from one call to the next. The held-file test relies on this for its
  // reference answers.
  Served serve(const Call& c) {
    http::Request r = requestOf(c);
    http::ResponseWriter w(http::RequestFacts::of(r));
    // Preset fields go in first, as a handler would set them, so that a test can see which ones
    // the content response keeps, replaces or removes.
    for (const auto& [name, value] : c.preset) w.header().set(name, value);
    const std::string path = dir_.write("f-" + std::to_string(files_++), c.content);
    int error = 0;
    std::shared_ptr<host::File> file = host::openFileForReading(path, error);
    EXPECT_TRUE(file) << path;
    files::serveContent(w, r, c.name, c.modTime,
                        c.size.value_or(static_cast<std::int64_t>(c.content.size())), file,
                        c.random);
    w.finish();
    // Braced initialisers are evaluated left to right, so the body is pulled before the two counts
    // are read.
    return {wire(w), w.written(), w.declaredLength()};
  }

  testing_files::TempDir dir_;
  // Numbers the files, so calls within one test never write to the same path.
  int files_ = 0;
};

// "HTTP/1.1 <status>\r\n" + each line + "\r\n" ... + "\r\n" + body.
std::string reply(const std::string& status, const std::vector<std::string>& lines,
                  const std::string& body = "") {
  // Replies are compared as whole strings, so the order of the lines matters: fields set by the
  // handler come sorted by name, then Date, then a Content-Length that the writer added itself.
  std::string out = "HTTP/1.1 " + status + "\r\n";
  for (const auto& line : lines) out += line + "\r\n";
  return out + "\r\n" + body;
}

std::string lm() {
  return std::string("Last-Modified: ") + lastModified;
}

TEST_F(ContentResponse, WholeContentSingleRangesAndRangeFailures) {
  const std::string all = hundredBytes();
  // Both ends are inclusive: partial(90, 99) expects a length of 10, the range "90-99/100" and the
  // last ten bytes.
  const auto partial = [&](std::int64_t first, std::int64_t last) {
    return reply(
        "206 Partial Content",
        {"Accept-Ranges: bytes", "Content-Length: " + std::to_string(last - first + 1),
         "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/100",
         std::string("Content-Type: ") + css, lm(), "Date: D"},
        all.substr(first, last - first + 1));
  };
  const std::string whole200 = reply("200 OK",
                                     {"Accept-Ranges: bytes", "Content-Length: 100",
                                      std::string("Content-Type: ") + css, lm(), "Date: D"},
                                     all);
  // The error text is sent with a newline, hence the extra one in the length: "invalid range" has
  // 13 characters and announces 14. Lines passed in go first because Content-Range sorts before
  // Content-Type.
  const auto rangeError = [](const std::vector<std::string>& before, const char* text) {
    std::vector<std::string> lines = before;
    lines.insert(lines.end(),
                 {"Content-Type: text/plain; charset=utf-8", "X-Content-Type-Options: nosniff",
                  "Date: D", "Content-Length: " + std::to_string(std::strlen(text) + 1)});
    return reply("416 Requested Range Not Satisfiable", lines, std::string(text) + "\n");
  };
  const std::string noOverlap =
      rangeError({"Content-Range: bytes */100"}, "invalid range: failed to overlap");
  const std::string invalid = rangeError({}, "invalid range");

  struct Case {
    const char* range;
    std::string expected;
  };
  // An end past the content is clipped, so 50-1000 becomes 50-99. The unit name is case-sensitive,
  // and one malformed entry spoils the whole list. The sum of the ranges decides between 206 and
  // 200: 0-50 twice is 102 bytes, more than the 100 there are. An empty Range value counts as
  // none.
  const Case cases[] = {
      {"", whole200},
      {"bytes=0-", partial(0, 99)},
      {"bytes=-10", partial(90, 99)},
      {"bytes=50-1000", partial(50, 99)},
      {"bytes=+0-+4", partial(0, 4)},
      {"bytes=100-,0-0", partial(0, 0)},  // the first overlaps nothing
      {"bytes=100-", noOverlap},
      {"bytes=-0", noOverlap},  // a suffix that selects no bytes
      {"bytes=5-3", invalid},
      {"Bytes=0-1", invalid},
      {"bytes=0-1,x", invalid},
      {"bytes=0-99,0-99", whole200},  // more than the content: sent once, whole
      {"bytes=0-50,0-50", whole200},
      {"bytes=,", whole200},  // no ranges and no failure
  };
  for (const Case& c : cases) {
    Call call;
    call.request = {{"Range", c.range}};
    EXPECT_EQ(serve(call).wire, c.expected) << c.range;
  }
}

TEST_F(ContentResponse, HeadSendsTheSameHeaderWithoutBody) {
  // One range value for each kind of reply: whole, single part, multipart and 416. The multipart
  // case requires the length to be worked out even though no part is sent.
  for (const char* range : {"", "bytes=10-19", "bytes=0-9,20-29", "bytes=100-"}) {
    Call get;
    get.request = {{"Range", range}};
    Call head = get;
    head.method = "HEAD";
    const std::string full = serve(get).wire;
    // The added 4 keeps the blank line that ends the header section, which a HEAD reply still
    // carries.
    const std::string header = full.substr(0, full.find("\r\n\r\n") + 4);
    EXPECT_EQ(serve(head).wire, header) << range;
  }
}

TEST_F(ContentResponse, SeveralRangesMakeAMultipartBody) {
  const std::string all = hundredBytes();
  const std::string b = fixedBoundary();
  Call call;
  call.request = {{"Range", "bytes=0-9,20-29"}};
  // Differs from the type that the name page.css would give, to show that the preset type moves
  // into each part's header while the response itself becomes multipart/byteranges.
  call.preset = {{"Content-Type", "text/plain; charset=utf-8"}};
  const std::string body = "--" + b +
                           "\r\nContent-Range: bytes 0-9/100\r\nContent-Type: text/plain; "
                           "charset=utf-8\r\n\r\n" +
                           all.substr(0, 10) + "\r\n--" + b +
                           "\r\nContent-Range: bytes 20-29/100\r\nContent-Type: text/plain; "
                           "charset=utf-8\r\n\r\n" +
                           all.substr(20, 10) + "\r\n--" + b + "--\r\n";
  // Checks the literal 366 used in the header below: 147 bytes for the first part with its
  // delimiter, 151 for the second with the line break before it, and 68 for the closing delimiter.
  ASSERT_EQ(body.size(), 366u);
  EXPECT_EQ(serve(call).wire,
            reply("206 Partial Content",
                  {"Accept-Ranges: bytes", "Content-Length: 366",
                   "Content-Type: multipart/byteranges; boundary=" + b, lm(), "Date: D"},
                  body));

  // Ranges that add up to the size exactly are served as ranges, in request
  // order, repeated ones included.
  call.preset = {};
  // 50 + 50 is exactly 100, and only a larger sum falls back to the whole content.
  call.request = {{"Range", "bytes=50-99,0-49"}};
  const std::string wire = serve(call).wire;
  EXPECT_NE(wire.find("206 Partial Content"), std::string::npos);
  EXPECT_LT(wire.find("bytes 50-99/100"), wire.find("bytes 0-49/100"));
  call.request = {{"Range", "bytes=0-9,0-9"}};
  const Served twice = serve(call);
  // The announced length is known before any part is sent, so it has to count the repeated range
  // twice.
  EXPECT_EQ(twice.written, twice.declared);
  // The closing delimiter has "--" after the boundary, so a boundary followed directly by a line
  // break proves that another part comes after the first ten bytes.
  EXPECT_NE(twice.wire.find("0123456789\r\n--" + b + "\r\n"), std::string::npos);
}

TEST_F(ContentResponse, MultipartBodyOfALargerFileMatchesItsLength) {
  // The first 512 bytes pass through the writer, the rest is pulled by the
  // connection: a part header and a range are each cut across the two.
  std::string content;
  for (int i = 0; i < 3000; ++i) content += static_cast<char>('a' + i % 26);
  Call call;
  call.content = content;
  call.name = "big.css";
  // The ranges add up to 451 + 1000 + 5 = 1456 bytes, below 3000, so they are served as parts. The
  // first delimiter and part header take 138 bytes, which puts the 512-byte mark 374 bytes into
  // the first range.
  call.request = {{"Range", "bytes=0-450,2000-2999,-5"}};
  const Served s = serve(call);
  const std::string body = s.wire.substr(s.wire.find("\r\n\r\n") + 4);
  EXPECT_EQ(static_cast<std::int64_t>(body.size()), s.declared);
  const std::string b = fixedBoundary();
  // The range text is passed apart from the offset and length because a part names the resolved
  // positions: the suffix "-5" of 3000 bytes appears as 2995-2999.
  const auto part = [&](const char* range, std::size_t at, std::size_t length) {
    return "--" + b + "\r\nContent-Range: bytes " + range + "/3000\r\nContent-Type: " + css +
           "\r\n\r\n" + content.substr(at, length);
  };
  EXPECT_EQ(body, part("0-450", 0, 451) + "\r\n" + part("2000-2999", 2000, 1000) + "\r\n" +
                      part("2995-2999", 2995, 5) + "\r\n--" + b + "--\r\n");
}

TEST_F(ContentResponse, ContentTypeComesFromThePresetTheNameOrTheBytes) {
  struct Case {
    Fields preset;
    const char* name;
    std::string content;
    std::string type;  ///< expected Content-Type line
  };
  const std::string html = "  \n<!DOCTYPE html><title>x</title>" + std::string(600, ' ');
  // The order is preset, then extension in either case, then the bytes. The "<html>" content under
  // a .css name shows that the name wins over sniffing, while a name without an extension, or with
  // nothing after its dot, leaves the choice to the content. The last row includes the line break,
  // since "Content-Type: " alone would match any value.
  const Case cases[] = {
      {{}, "page.css", "<html>", std::string("Content-Type: ") + css},
      {{}, "page.CSS", "<html>", std::string("Content-Type: ") + css},
      {{}, "README", html, "Content-Type: text/html; charset=utf-8"},
      {{}, "name.", html, "Content-Type: text/html; charset=utf-8"},
      {{},
       "blob",
       std::string("\x01\x02", 2) + std::string(10, 'x'),
       "Content-Type: application/octet-stream"},
      {{}, "empty", "", "Content-Type: text/plain; charset=utf-8"},
      {{{"Content-Type", "image/x-custom"}}, "page.css", "x", "Content-Type: image/x-custom"},
      {{{"Content-Type", ""}}, "README", html, "Content-Type: \r\n"},  // kept, even empty
  };
  for (const Case& c : cases) {
    Call call;
    call.preset = c.preset;
    call.name = c.name;
    call.content = c.content;
    const Served s = serve(call);
    EXPECT_NE(s.wire.find(c.type), std::string::npos) << c.name << "\n" << s.wire;
    // Sniffing reads ahead, yet the body starts at the first byte.
    EXPECT_EQ(s.wire.substr(s.wire.find("\r\n\r\n") + 4), c.content) << c.name;
  }
}

TEST_F(ContentResponse, Preconditions) {
  const std::string whole = reply("200 OK",
                                  {"Accept-Ranges: bytes", "Content-Length: 100",
                                   std::string("Content-Type: ") + css, lm(), "Date: D"},
                                  hundredBytes());
  // A 304 keeps Last-Modified but drops the fields that describe a body: Accept-Ranges,
  // Content-Length and Content-Type.
  const std::string notModified = reply("304 Not Modified", {lm(), "Date: D"});
  // The 412 has an empty body and so, unlike the 304, announces a length of 0.
  const std::string failed =
      reply("412 Precondition Failed", {lm(), "Date: D", "Content-Length: 0"});
  const std::string range = "bytes=0-4";
  const std::string partial =
      reply("206 Partial Content",
            {"Accept-Ranges: bytes", "Content-Length: 5", "Content-Range: bytes 0-4/100",
             std::string("Content-Type: ") + css, lm(), "Date: D"},
            "01234");
  struct Case {
    const char* what;
    std::string method;
    Fields request;
    std::string expected;
  };
  // No Etag is set here, so a tag such as "a" matches nothing. If-None-Match hides
  // If-Modified-Since, and a passing If-Match hides If-Unmodified-Since. Junk ends the reading of
  // a tag list, so a later * is not seen. Unreadable dates are ignored, and equal dates count as
  // unmodified despite the file's half second. On POST, If-Range has no effect and the range is
  // served.
  const Case cases[] = {
      {"none-match * on GET", "GET", {{"If-None-Match", "*"}}, notModified},
      {"none-match * on HEAD", "HEAD", {{"If-None-Match", "*"}}, notModified},
      {"none-match * on POST", "POST", {{"If-None-Match", "*"}}, failed},
      {"none-match tag, then *", "GET", {{"If-None-Match", "\"a\", *"}}, notModified},
      {"none-match junk, then *", "GET", {{"If-None-Match", "junk, *"}}, whole},
      {"none-match tag skips the date",
       "GET",
       {{"If-None-Match", "\"a\""}, {"If-Modified-Since", secondAfter}},
       whole},
      {"modified-since equal", "GET", {{"If-Modified-Since", lastModified}}, notModified},
      {"modified-since later", "GET", {{"If-Modified-Since", secondAfter}}, notModified},
      {"modified-since earlier", "GET", {{"If-Modified-Since", secondBefore}}, whole},
      {"modified-since on POST", "POST", {{"If-Modified-Since", lastModified}}, whole},
      {"modified-since unreadable", "GET", {{"If-Modified-Since", "yesterday"}}, whole},
      {"match *", "GET", {{"If-Match", "*"}, {"If-Unmodified-Since", secondBefore}}, whole},
      {"match tag", "GET", {{"If-Match", "\"a\""}}, failed},
      {"match junk", "GET", {{"If-Match", "junk"}}, failed},
      {"unmodified-since earlier", "GET", {{"If-Unmodified-Since", secondBefore}}, failed},
      {"unmodified-since equal", "GET", {{"If-Unmodified-Since", lastModified}}, whole},
      {"unmodified-since unreadable", "GET", {{"If-Unmodified-Since", "soon"}}, whole},
      {"if-range tag", "GET", {{"Range", range}, {"If-Range", "\"a\""}}, whole},
      {"if-range other date", "GET", {{"Range", range}, {"If-Range", secondAfter}}, whole},
      {"if-range same second", "GET", {{"Range", range}, {"If-Range", lastModified}}, partial},
      {"if-range on POST", "POST", {{"Range", range}, {"If-Range", "\"a\""}}, partial},
  };
  for (const Case& c : cases) {
    Call call;
    call.method = c.method;
    call.request = c.request;
    std::string expected = c.expected;
    // The expected replies are written for GET; a HEAD row is compared with the header section
    // alone. The one such row here expects a 304, which has no body to cut.
    if (c.method == "HEAD") expected = expected.substr(0, expected.find("\r\n\r\n") + 4);
    EXPECT_EQ(serve(call).wire, expected) << c.what;
  }
}

// A file held in memory is answered from heads it learns (its 200, and the
// 304 to a revalidation with its own date): each request, asked again and
// again of one held file in any order, gets what the general path gives it,
// and a file whose time is not the one learned gets no learned answer.
TEST_F(ContentResponse, HeldFileAnswersAsTheGeneralPath) {
  const std::string content = hundredBytes();
  host::FileStatus status;
  status.size = static_cast<std::int64_t>(content.size());
  status.isRegular = true;
  // Built from a status and the bytes alone, with no descriptor, and shared by every call to
  // answer() so that whatever is learned with it persists between requests.
  const auto held = std::make_shared<host::File>(status, content);
  // Follows the same steps as serve() except that it passes the held file and applies no preset
  // fields. Keep the two in step, or the comparison below loses its meaning.
  const auto answer = [&](const Call& c) {
    http::Request r = requestOf(c);
    http::ResponseWriter w(http::RequestFacts::of(r));
    files::serveContent(w, r, c.name, c.modTime, static_cast<std::int64_t>(content.size()), held,
                        c.random);
    w.finish();
    return wire(w);
  };
  // One whole second later, the smallest change that a Last-Modified date can show.
  const std::optional<ModTime> later = ModTime{fileTime.seconds + 1, 0};
  struct Case {
    const char* what;
    Fields request;
    std::string method = "GET";
    std::string name = "page.css";
    std::optional<ModTime> modTime = fileTime;
  };
  // The plain request comes first, so the conditional ones meet a file that has already given its
  // 200. The rows with the later time come last, and the next round then returns to the first time
  // on the same file.
  const Case cases[] = {
      {"plain", {}},
      {"modified-since its date", {{"If-Modified-Since", lastModified}}},
      {"modified-since a later date", {{"If-Modified-Since", secondAfter}}},
      {"modified-since an earlier date", {{"If-Modified-Since", secondBefore}}},
      {"its date with a range", {{"If-Modified-Since", lastModified}, {"Range", "bytes=0-4"}}},
      {"its date after a none-match",
       {{"If-None-Match", "\"a\""}, {"If-Modified-Since", lastModified}}},
      {"its date with a failing match",
       {{"If-Match", "\"a\""}, {"If-Modified-Since", lastModified}}},
      {"its date with unmodified-since earlier",
       {{"If-Unmodified-Since", secondBefore}, {"If-Modified-Since", lastModified}}},
      {"its date by HEAD", {{"If-Modified-Since", lastModified}}, "HEAD"},
      {"its date by POST", {{"If-Modified-Since", lastModified}}, "POST"},
      {"its date under another name", {{"If-Modified-Since", lastModified}}, "GET", "page.txt"},
      {"its date, the file changed since",
       {{"If-Modified-Since", lastModified}},
       "GET",
       "page.css",
       later},
      {"plain, the file changed since", {}, "GET", "page.css", later},
  };
  // The first round starts with nothing learned; the later ones repeat each request after all the
  // others have run.
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      Call call;
      call.method = c.method;
      call.request = c.request;
      call.name = c.name;
      call.modTime = c.modTime;
      call.content = content;
      EXPECT_EQ(answer(call), serve(call).wire) << c.what << ", round " << round;
    }
  }
}

TEST_F(ContentResponse, UnsetModificationTimes) {
  const std::string whole = reply("200 OK",
                                  {"Accept-Ranges: bytes", "Content-Length: 100",
                                   std::string("Content-Type: ") + css, "Date: D"},
                                  hundredBytes());
  // If the epoch counted as a real time, the first condition would give a 304, since 1970 is
  // before 2023. The full 200 shows that neither date is looked at.
  const Fields conditions = {{"If-Modified-Since", lastModified},
                             {"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}};
  // A time of zero and a missing time both leave out Last-Modified and give the same reply.
  for (const std::optional<ModTime>& time :
       {std::optional<ModTime>(ModTime{0, 0}), std::optional<ModTime>()}) {
    Call call;
    call.modTime = time;
    call.request = conditions;
    EXPECT_EQ(serve(call).wire, whole);
  }
  // If-Range knows only a missing time as unknown; the epoch is a time.
  Call epoch;
  // The epoch equals the If-Range date, so the range is honoured. With no time at all the
  // condition cannot hold, and the whole content is sent.
  epoch.modTime = ModTime{0, 0};
  epoch.request = {{"Range", "bytes=0-0"}, {"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}};
  EXPECT_NE(serve(epoch).wire.find("206 Partial Content"), std::string::npos);
  epoch.modTime = std::nullopt;
  EXPECT_NE(serve(epoch).wire.find("200 OK"), std::string::npos);
}

TEST_F(ContentResponse, EmptyFilesAndBadSizes) {
  const std::string emptyOk =
      reply("200 OK", {"Accept-Ranges: bytes", "Content-Length: 0",
                       std::string("Content-Type: ") + css, lm(), "Date: D"});
  // With no bytes to select, a range is ignored instead of refused: "bytes=-0" gives a 416 on the
  // 100-byte file but a 200 here.
  for (const char* range : {"bytes=0-", "bytes=-5", "bytes=-0", ""}) {
    Call call;
    call.content = "";
    call.request = {{"Range", range}};
    EXPECT_EQ(serve(call).wire, emptyOk) << range;
  }

  Call negative;
  // A negative size is reported before any validator is set, so the 500 has no Last-Modified even
  // though the call has a time. Its length is 30 characters and a newline.
  negative.size = -1;
  EXPECT_EQ(serve(negative).wire,
            reply("500 Internal Server Error",
                  {std::string("Content-Type: ") + "text/plain; charset=utf-8",
                   "X-Content-Type-Options: nosniff", "Date: D", "Content-Length: 31"},
                  "negative content size computed\n"));

  // A file shorter than its announced size ends the body short, so the
  // connection is not kept.
  for (const char* range : {"", "bytes=0-9,90-149"}) {
    Call shorter;
    // The file holds 100 bytes, so the whole reply stops 50 short. In the second case the ranges
    // ask for 10 + 60 = 70 bytes, within 150, but the part 90-149 finds only ten.
    shorter.size = 150;
    shorter.request = {{"Range", range}};
    const Served s = serve(shorter);
    const std::string body = s.wire.substr(s.wire.find("\r\n\r\n") + 4);
    EXPECT_LT(s.written, s.declared) << range;
    EXPECT_LT(static_cast<std::int64_t>(body.size()), s.declared) << range;
    // The body ends with the file's last ten bytes, so no padding and no closing delimiter follow
    // the point where the file ran out.
    EXPECT_EQ(body.substr(body.size() - 10), hundredBytes().substr(90)) << range;
  }
}

TEST_F(ContentResponse, FileErrorDropsTheContentsValidators) {
  Call call;
  // The first two fields describe the content that is not being sent and must be gone from the
  // error reply; an unrelated field stays.
  call.preset = {{"Cache-Control", "max-age=60"}, {"Content-Encoding", "gzip"}, {"X-Kept", "yes"}};
  call.request = {{"Range", "bytes=5-3"}};
  EXPECT_EQ(serve(call).wire,
            reply("416 Requested Range Not Satisfiable",
                  {"Content-Type: text/plain; charset=utf-8", "X-Content-Type-Options: nosniff",
                   "X-Kept: yes", "Date: D", "Content-Length: 14"},
                  "invalid range\n"));

  // A content encoding leaves a whole-content reply to the framing's own length.
  call.request = {};
  const Served encoded = serve(call);
  // A length set by the content response would sort directly before Content-Type. One added by the
  // writer stands after Date, so the position shows which of them supplied it.
  EXPECT_EQ(encoded.wire.find("Content-Length: 100\r\nContent-Type"), std::string::npos);
  EXPECT_NE(encoded.wire.find("Date: D\r\nContent-Length: 100\r\n"), std::string::npos);
}

TEST_F(ContentResponse, FailingRandomSourceAbandonsTheResponse) {
  http::Request r;
  r.method = "GET";
  // Two ranges are needed, because a random boundary is drawn only for a multipart body. They
  // total 4 of the 100 bytes, so the reply does not fall back to the whole content.
  r.headers = http::Headers(std::vector<http::Headers::Field>{{"Range", "bytes=0-1,5-6"}});
  http::ResponseWriter w(http::RequestFacts::of(r));
  int error = 0;
  auto file = host::openFileForReading(dir_.write("f", hundredBytes()), error);
  ASSERT_TRUE(file);
  EXPECT_THROW(files::serveContent(w, r, "page.css", fileTime, 100, file, failingRandom),
               http::HandlerFailure);
  // The failure comes before a status is chosen or anything is committed, so no part of a 206 is
  // left in the writer.
  EXPECT_EQ(w.status(), 0);
  EXPECT_FALSE(w.outgoing().committed);
}

TEST(ListingHelpers, NotModifiedAndIfModifiedSince) {
  http::Request get;
  get.method = "GET";
  get.headers =
      http::Headers(std::vector<http::Headers::Field>{{"If-Modified-Since", lastModified}});
  // "no" means unchanged since the given date, "yes" means changed, and "absent" means the
  // condition does not apply, as with an epoch time or a method such as POST. The half second in
  // fileTime does not make it newer than its own date.
  EXPECT_EQ(files::ifModifiedSince(get, fileTime), files::Condition::no);
  EXPECT_EQ(files::ifModifiedSince(get, ModTime{1'700'000'001, 0}), files::Condition::yes);
  EXPECT_EQ(files::ifModifiedSince(get, ModTime{0, 0}), files::Condition::absent);
  http::Request post = get;
  post.method = "POST";
  EXPECT_EQ(files::ifModifiedSince(post, fileTime), files::Condition::absent);

  // With an entity tag the 304 drops Last-Modified as well.
  http::ResponseWriter w(http::RequestFacts::of(get));
  files::setLastModified(w, fileTime);
  w.header().set("Etag", "\"t\"");
  // Set so that its absence from the expected header shows that notModified() removes it, along
  // with the date.
  w.header().set("Content-Type", "text/html");
  files::notModified(w);
  w.finish();
  EXPECT_EQ(w.status(), 304);
  EXPECT_EQ(std::regex_replace(w.headerBytes(), std::regex("Date: [^\r]*"), "Date: D"),
            "HTTP/1.1 304 Not Modified\r\nEtag: \"t\"\r\nDate: D\r\n\r\n");
}

}  // namespace

/*
 * Feeds raw bytes to the HTTP/1.x head parser and compares the status, the rejection and the
 * parsed request with tables of expected values. A small helper builds the context for a call, and
 * the outcome is turned into text so that a failed check names both sides. The later tests share a
 * few good heads and feed them cut short, byte by byte or from a buffer that is then destroyed. A
 * parsed request holds views into its input, so the input must stay alive for as long as the
 * request is read. The last tests cover the reply bytes and path escaping.
 */
#include "http/protocol/request.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "http/protocol/response.hpp"

namespace {

using http::HeadContext;
using http::HeadResult;
using http::InputEnd;
using http::Rejection;
using Status = HeadResult::Status;

// By default more bytes may still come and no POST went before. The request in the result can
// point into the bytes given here, so pass a temporary only where nothing but the status and
// rejection is read afterwards.
HeadResult parse(std::string_view bytes, InputEnd end = InputEnd::open, bool afterPost = false) {
  HeadContext context;
  context.afterPost = afterPost;
  context.end = end;
  return http::parseRequestHead(bytes, context);
}

// There is no default branch, so a compiler that warns about unhandled enumerators can point here
// when a rejection is added.
const char* rejectionName(Rejection r) {
  switch (r) {
    case Rejection::closeSilently:
      return "closeSilently";
    case Rejection::generic400:
      return "generic400";
    case Rejection::tooLarge431:
      return "tooLarge431";
    case Rejection::unsupportedTransferEncoding501:
      return "unsupportedTransferEncoding501";
    case Rejection::version505:
      return "version505";
    case Rejection::missingHost400:
      return "missingHost400";
    case Rejection::malformedHost400:
      return "malformedHost400";
  }
  // Reached just for a value that is none of the enumerators above.
  return "?";
}

// "rejected: generic400", "complete", "incomplete": one text to compare.
std::string outcome(const HeadResult& r) {
  switch (r.status) {
    case Status::complete:
      return "complete";
    case Status::incomplete:
      return "incomplete";
    case Status::rejected:
      // The rejection is read in this state alone; for the other two it is left out of the text.
      return std::string("rejected: ") + rejectionName(r.rejection);
  }
  return "?";
}

// Must build the same text as outcome() does, because the tests compare the two as strings.
std::string rejectedAs(Rejection r) {
  return std::string("rejected: ") + rejectionName(r);
}

// ---------------------------------------------------------------------------
// Heads that are refused, with the reply they earn.

struct RejectRow {
  const char* what;
  // A view made from a literal ends at its first NUL byte, so a row with a NUL needs an explicit
  // length.
  std::string_view raw;
  Rejection want;
};

// GoogleTest finds this by argument lookup, which requires the namespace of the row type. Without
// it a failure would print the bytes of the struct instead of the row's name.
void PrintTo(const RejectRow& row, std::ostream* os) {
  *os << row.what;
}

class Rejects : public testing::TestWithParam<RejectRow> {};

// The input counts as still open, so the refusal has to come from the bytes themselves and not
// from the end of the stream.
TEST_P(Rejects, WithItsReply) {
  const RejectRow& row = GetParam();
  EXPECT_EQ(outcome(parse(row.raw)), rejectedAs(row.want));
}

// Some rows hold two faults to fix which reply wins. A second Host line is found while the fields
// are read and beats a bad version; a bad version beats a malformed Host; an unsupported coding
// beats a bad length. PRI * HTTP/2.0 escapes the version check, but with a field X it is an
// ordinary request and fails for want of a Host.
const RejectRow rejectRows[] = {
    // Request line.
    {"two spaces after the method", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", Rejection::generic400},
    {"one space only", "GET /\r\n\r\n", Rejection::generic400},
    {"empty line first", "\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", Rejection::generic400},
    {"space after the version", "GET / HTTP/1.1 \r\nHost: h\r\n\r\n", Rejection::generic400},
    {"empty method", " / HTTP/1.1\r\nHost: h\r\n\r\n", Rejection::generic400},
    {"method not a token", "GE(T / HTTP/1.1\r\nHost: h\r\n\r\n", Rejection::generic400},
    {"two-digit major", "GET / HTTP/10.0\r\nHost: h\r\n\r\n", Rejection::generic400},
    {"lower-case protocol", "GET / http/1.1\r\nHost: h\r\n\r\n", Rejection::generic400},
    {"version without minor", "GET / HTTP/1\r\nHost: h\r\n\r\n", Rejection::generic400},
    {"CR inside the line", "GET / HTTP/1.1\r\r\nHost: h\r\n\r\n", Rejection::generic400},
    // Target.
    {"relative path", "GET a/b HTTP/1.1\r\nHost: h\r\n\r\n", Rejection::generic400},
    {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", Rejection::generic400},
    {"escape cut short", "GET /a%2 HTTP/1.1\r\nHost: h\r\n\r\n", Rejection::generic400},
    {"escape cut by the query", "GET /a%4?1 HTTP/1.1\r\nHost: h\r\n\r\n", Rejection::generic400},
    {"escape cut at the query", "GET /a%?41 HTTP/1.1\r\nHost: h\r\n\r\n", Rejection::generic400},
    {"delete byte", "GET /a\x7F HTTP/1.1\r\nHost: h\r\n\r\n", Rejection::generic400},
    {"escape in absolute URI path", "GET http://h/%g0 HTTP/1.1\r\nHost: h\r\n\r\n",
     Rejection::generic400},
    {"control byte", "GET /a\x01 HTTP/1.1\r\nHost: h\r\n\r\n", Rejection::generic400},
    {"tab", "GET /a\tb HTTP/1.1\r\nHost: h\r\n\r\n", Rejection::generic400},
    {"DEL", "GET /a\x7F HTTP/1.1\r\nHost: h\r\n\r\n", Rejection::generic400},
    {"control byte in query", "GET /?a\x1B HTTP/1.1\r\nHost: h\r\n\r\n", Rejection::generic400},
    {"scheme starts with a digit", "GET 1a:b HTTP/1.1\r\nHost: h\r\n\r\n", Rejection::generic400},
    {"empty scheme", "GET :80 HTTP/1.1\r\nHost: h\r\n\r\n", Rejection::generic400},
    {"authority form without CONNECT", "GET [::1]:80 HTTP/1.1\r\nHost: h\r\n\r\n",
     Rejection::generic400},
    {"bad host in URI", "GET http://a{b/ HTTP/1.1\r\nHost: h\r\n\r\n", Rejection::generic400},
    {"bad port in URI", "GET http://h:8x/ HTTP/1.1\r\nHost: h\r\n\r\n", Rejection::generic400},
    {"unclosed IP literal", "GET http://[::1/ HTTP/1.1\r\nHost: h\r\n\r\n", Rejection::generic400},
    {"empty CONNECT target", "CONNECT  HTTP/1.1\r\n\r\n", Rejection::generic400},
    {"CONNECT authority without host", "CONNECT u@ HTTP/1.1\r\n\r\n", Rejection::generic400},
    {"CONNECT authority with path", "CONNECT h:1/x HTTP/1.1\r\n\r\n", Rejection::generic400},
    // Header lines.
    {"first field line folded", "GET / HTTP/1.1\r\n Host: h\r\n\r\n", Rejection::generic400},
    {"no colon", "GET / HTTP/1.1\r\nHost: h\r\nX-Y\r\n\r\n", Rejection::generic400},
    {"empty name", "GET / HTTP/1.1\r\nHost: h\r\n: v\r\n\r\n", Rejection::generic400},
    {"space before colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", Rejection::generic400},
    {"space in name", "GET / HTTP/1.1\r\nHost: h\r\nX Y: v\r\n\r\n", Rejection::generic400},
    {"control byte in value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\x01z\r\n\r\n",
     Rejection::generic400},
    {"CR in value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\rz\r\n\r\n", Rejection::generic400},
    {"DEL in folded value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n \x7F\r\n\r\n",
     Rejection::generic400},
    {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", Rejection::generic400},
    {"two Host lines beat the version", "GET / HTTP/2.0\r\nHost: a\r\nHost: b\r\n\r\n",
     Rejection::generic400},
    // Body framing.
    {"coding list", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
     Rejection::unsupportedTransferEncoding501},
    {"two coding lines",
     "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
     "chunked\r\n\r\n",
     Rejection::unsupportedTransferEncoding501},
    {"other coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
     Rejection::unsupportedTransferEncoding501},
    {"coding checked before length",
     "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nContent-Length: x\r\n\r\n",
     Rejection::unsupportedTransferEncoding501},
    {"lengths differ",
     "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\nContent-Length: 11\r\n\r\n",
     Rejection::generic400},
    {"empty length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length:\r\n\r\n",
     Rejection::generic400},
    {"signed length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +1\r\n\r\n",
     Rejection::generic400},
    {"length with inner space", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1 0\r\n\r\n",
     Rejection::generic400},
    {"length above 2^63-1",
     "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9223372036854775808\r\n\r\n",
     Rejection::generic400},
    {"bad length with chunked",
     "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: -1\r\n\r\n",
     Rejection::generic400},
    {"bad length on 1.0", "POST / HTTP/1.0\r\nContent-Length: 0x10\r\n\r\n", Rejection::generic400},
    {"trailer names a framing field",
     "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTrailer: X-A, "
     "content-length\r\n\r\n",
     Rejection::generic400},
    {"trailer names itself",
     "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTrailer: trailer\r\n\r\n",
     Rejection::generic400},
    // Version.
    {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", Rejection::version505},
    {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", Rejection::version505},
    {"HTTP/3.0 with PRI", "PRI * HTTP/3.0\r\n\r\n", Rejection::version505},
    {"version beats Host", "GET / HTTP/0.9\r\nHost: a b\r\n\r\n", Rejection::version505},
    // Host.
    {"1.1 without Host", "GET / HTTP/1.1\r\n\r\n", Rejection::missingHost400},
    {"1.2 without Host", "GET / HTTP/1.2\r\nX: y\r\n\r\n", Rejection::missingHost400},
    {"absolute URI still needs the field", "GET http://h/ HTTP/1.1\r\n\r\n",
     Rejection::missingHost400},
    {"PRI with a field is no preface", "PRI * HTTP/2.0\r\nX: y\r\n\r\n", Rejection::missingHost400},
    {"space in Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", Rejection::malformedHost400},
    {"slash in Host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", Rejection::malformedHost400},
    {"non-ASCII Host", "GET / HTTP/1.1\r\nHost: \xC3\xA4\r\n\r\n", Rejection::malformedHost400},
    {"quote in Host on 1.0", "GET / HTTP/1.0\r\nHost: a\"b\r\n\r\n", Rejection::malformedHost400},
};

// Makes one test of each row; without this line the parameterised test above would have no rows to
// run.
INSTANTIATE_TEST_SUITE_P(Head, Rejects, testing::ValuesIn(rejectRows));

// ---------------------------------------------------------------------------
// Heads that are accepted, with what the handlers get to see.

struct AcceptRow {
  const char* what;
  std::string_view raw;
  // The path with its escapes decoded, while escapedPath keeps the client's own escapes as sent
  // and adds those for bytes that may not stand bare: /a%2fb|%41 gives /a/b|A here and
  // /a%2fb%7C%41 there.
  std::string_view path;
  std::string_view escapedPath;
  // The columns from here on have defaults but are filled by position, so a row that sets a late
  // one has to repeat those before it.
  std::string_view rawQuery = "";
  // The host named by the target itself, in an absolute URI or after CONNECT, without user
  // information. It is empty for a plain path.
  std::string_view targetHost = "";
  // Matches the Host: h line that many rows send. A host in the target replaces the field, so the
  // row with Host: other expects Example.com:8080; an empty host in the URI falls back to the
  // field.
  std::string_view host = "h";
  // The value -1 means that the head gives no length to go by, as with a chunked body or the
  // HTTP/2 preface. Without a length field an ordinary request has 0.
  std::int64_t declaredLength = 0;
  // HTTP/1.0 closes unless Connection says keep-alive, and a close token wins over keep-alive on
  // any line. For 1.1 the token must be whole: "closed" does not count.
  bool wantsClose = false;
  bool chunked = false;
};

void PrintTo(const AcceptRow& row, std::ostream* os) {
  *os << row.what;
}

class Accepts : public testing::TestWithParam<AcceptRow> {};

// A request that is not complete has no fields worth comparing, so the status check ends the test
// first.
TEST_P(Accepts, WithItsFields) {
  const AcceptRow& row = GetParam();
  const HeadResult r = parse(row.raw);
  ASSERT_EQ(outcome(r), "complete");
  // The rows carry no body, so the head must use up all of the bytes.
  EXPECT_EQ(r.consumed, row.raw.size());
  const http::Request& req = r.request;
  EXPECT_EQ(req.path, row.path);
  EXPECT_EQ(req.escapedPath, row.escapedPath);
  EXPECT_EQ(req.rawQuery, row.rawQuery);
  EXPECT_EQ(req.targetHost, row.targetHost);
  EXPECT_EQ(req.host, row.host);
  EXPECT_EQ(req.declaredLength, row.declaredLength);
  EXPECT_EQ(req.wantsClose, row.wantsClose);
  EXPECT_EQ(req.chunked, row.chunked);
  // Both fields are taken out of the header list once read, and their content is found in host and
  // chunked instead. A handler that searches the list for them finds nothing.
  EXPECT_FALSE(req.headers.has("Host"));
  EXPECT_FALSE(req.headers.has("Transfer-Encoding"));
}

// The framing rows show how the version changes the meaning. Under 1.1, chunked wins over a
// Content-Length of 5, the length becomes -1 and the connection closes. Under 1.0 the coding is
// ignored, even one that 1.1 would refuse, and a Content-Length of 7 is used as it stands. Equal
// lengths merge into one, and leading zeros are accepted, so 007 is 7.
const AcceptRow acceptRows[] = {
    // Targets and their paths.
    {"decoded path, raw query", "GET /a%20b?x=%zz&y HTTP/1.1\r\nHost: h\r\n\r\n", "/a b", "/a%20b",
     "x=%zz&y"},
    {"escaped dots stay escaped", "GET /%2e%2e/x HTTP/1.1\r\nHost: h\r\n\r\n", "/../x",
     "/%2e%2e/x"},
    {"sub-delimiters pass as sent", "GET /a*b(c)!'[d]:@,;=$&+~ HTTP/1.1\r\nHost: h\r\n\r\n",
     "/a*b(c)!'[d]:@,;=$&+~", "/a*b(c)!'[d]:@,;=$&+~"},
    {"non-ASCII re-escaped", "GET /\xC3\xA4 HTTP/1.1\r\nHost: h\r\n\r\n", "/\xC3\xA4", "/%C3%A4"},
    // Escaping what may not stand in a path leaves the client's own escapes alone.
    {"own escapes kept beside a bar", "GET /a%2Fb//x| HTTP/1.1\r\nHost: h\r\n\r\n", "/a/b//x|",
     "/a%2Fb//x%7C"},
    {"escaped dots kept beside a backslash", "GET /%2e%2e/hundred\\ HTTP/1.1\r\nHost: h\r\n\r\n",
     "/../hundred\\", "/%2e%2e/hundred%5C"},
    {"escaped slashes kept beside a bar", "GET /a%2F..%2Fb/c| HTTP/1.1\r\nHost: h\r\n\r\n",
     "/a/../b/c|", "/a%2F..%2Fb/c%7C"},
    {"escaped slash kept beside raw non-ASCII", "GET /\xC3\xA9%2F//x HTTP/1.1\r\nHost: h\r\n\r\n",
     "/\xC3\xA9///x", "/%C3%A9%2F//x"},
    // A byte that may not go unescaped is escaped; the client's own escapes stay.
    {"bar escaped, own escapes kept as sent", "GET /a%2fb|%41 HTTP/1.1\r\nHost: h\r\n\r\n",
     "/a/b|A", "/a%2fb%7C%41"},
    {"hash is part of the path", "GET /a#b?c HTTP/1.1\r\nHost: h\r\n\r\n", "/a#b", "/a%23b", "c"},
    {"double slash is a path", "GET //x/y HTTP/1.1\r\nHost: h\r\n\r\n", "//x/y", "//x/y"},
    {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "*", "*"},
    {"absolute URI", "GET http://u:p@Example.com:8080/p%41?q HTTP/1.1\r\nHost: other\r\n\r\n",
     "/pA", "/p%41", "q", "Example.com:8080", "Example.com:8080"},
    {"absolute URI without path", "GET https://[::1]:80?q HTTP/1.1\r\nHost: h\r\n\r\n", "", "", "q",
     "[::1]:80", "[::1]:80"},
    {"absolute URI with empty host", "GET http:///p HTTP/1.1\r\nHost: h\r\n\r\n", "/p", "/p"},
    {"rootless URI", "GET mailto:x?y HTTP/1.1\r\nHost: h\r\n\r\n", "", "", "y"},
    {"CONNECT authority", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", "", "", "", "example.com:443",
     "example.com:443"},
    {"CONNECT path", "CONNECT /p HTTP/1.1\r\nHost: h\r\n\r\n", "/p", "/p"},
    // Versions and the close wish.
    {"1.0 without Host closes", "GET / HTTP/1.0\r\n\r\n", "/", "/", "", "", "", 0, true},
    {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "/", "/", "", "", "", 0,
     false},
    {"1.0 close wins", "GET / HTTP/1.0\r\nConnection: keep-alive\r\nConnection: x, close\r\n\r\n",
     "/", "/", "", "", "", 0, true},
    {"1.1 close token", "GET / HTTP/1.1\r\nHost: h\r\nConnection: upgrade,\t CLOSE \r\n\r\n", "/",
     "/", "", "", "h", 0, true},
    {"1.1 close only as a whole token", "GET / HTTP/1.1\r\nHost: h\r\nConnection: closed\r\n\r\n",
     "/", "/", "", "", "h", 0, false},
    {"HTTP/1.2 is a 1.x version", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", "/", "/"},
    {"preface", "PRI * HTTP/2.0\r\n\r\n", "*", "*", "", "", "", -1, true},
    {"PRI with a Host field", "PRI * HTTP/2.0\r\nHost: h\r\n\r\n", "*", "*"},
    // Body framing.
    {"Chunked in any case", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n", "/",
     "/", "", "", "h", -1, false, true},
    // A peer that frames by the length would read another request after the
    // body: the body stays chunked and the connection ends after the reply.
    {"a length beside chunked closes",
     "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", "/",
     "/", "", "", "h", -1, true, true},
    {"1.0 ignores the coding",
     "POST / HTTP/1.0\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 7\r\n\r\n", "/", "/",
     "", "", "", 7, true},
    {"1.0 coding without length", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", "/", "/",
     "", "", "", 0, true},
    {"equal lengths merge",
     "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\nContent-Length:  10\r\n\r\n", "/", "/",
     "", "", "h", 10},
    {"largest length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9223372036854775807\r\n\r\n",
     "/", "/", "", "", "h", INT64_MAX},
    {"leading zeros", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 007\r\n\r\n", "/", "/", "", "",
     "h", 7},
    {"trailer without chunked is a plain field",
     "POST / HTTP/1.1\r\nHost: h\r\nTrailer: Content-Length\r\n\r\n", "/", "/"},
    // Host values.
    {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", "/", "/", "", "", ""},
    {"every allowed Host byte", "GET / HTTP/1.1\r\nHost: aZ09!$%&'()*+,-.:;=[]_~\r\n\r\n", "/", "/",
     "", "", "aZ09!$%&'()*+,-.:;=[]_~"},
    {"LF line ends", "GET / HTTP/1.1\nHost: h\n\n", "/", "/"},
    {"escape in the query left as it is", "GET /a?%zz%4 HTTP/1.1\r\nHost: h\r\n\r\n", "/a", "/a",
     "%zz%4"},
};

INSTANTIATE_TEST_SUITE_P(Head, Accepts, testing::ValuesIn(acceptRows));

TEST(RequestHead, FieldsAreTrimmedFoldedFoundInAnyCaseAndKeepTheirOrder) {
  // The blank line after the Host field starts with a space, so it continues that field rather
  // than ending the head, and the host stays "h". The folded field is trimmed line by line and
  // joined with single spaces: "a", "b" and "c" become "a b c".
  const HeadResult r = parse(
      "POST /u HTTP/1.1\r\n"
      "x-multi: one \t\r\n"
      "hOST: h\r\n"
      " \t\r\n"
      "X-Folded: a\r\n"
      "  b \r\n"
      "\t c\r\n"
      "X-MULTI:two\r\n"
      "transfer-encoding: chunked\r\n"
      "Trailer: x-sum, X-Sum ,,x-md\r\n"
      "X-Raw: caf\xC3\xA9\r\n"
      "\r\n");
  ASSERT_EQ(outcome(r), "complete");
  const http::Request& req = r.request;
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/u");
  EXPECT_EQ(req.protocol, "HTTP/1.1");
  EXPECT_EQ(req.major, 1);
  EXPECT_EQ(req.minor, 1);
  EXPECT_EQ(req.host, "h");
  // Names are brought to one spelling, repeats are merged and empty list items are skipped, so
  // four items give two names. The Trailer field itself stays in the header list as it was sent.
  EXPECT_EQ(req.trailerNames, (std::vector<std::string>{"X-Sum", "X-Md"}));
  // The fields as they came, names as sent, less those the parser takes out.
  std::vector<std::string> seen;
  // Walking the list gives the order of arrival and the client's spelling, which a lookup by name
  // would hide.
  for (const http::RequestHeaders::Field& f : req.headers) {
    seen.push_back(std::string(f.name) + "=" + std::string(f.value));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"x-multi=one", "X-Folded=a b c", "X-MULTI=two",
                                            "Trailer=x-sum, X-Sum ,,x-md", "X-Raw=caf\xC3\xA9"}));
  // With two fields of the same name, get() gives the first one, while values() below gives both
  // in order.
  EXPECT_EQ(req.headers.get("X-Multi"), "one");
  std::vector<std::string_view> multi;
  for (std::string_view v : req.headers.values("x-MULTI")) multi.push_back(v);
  EXPECT_EQ(multi, (std::vector<std::string_view>{"one", "two"}));
  EXPECT_EQ(req.headers.values("TRAILER").size(), 1u);
  EXPECT_FALSE(req.headers.has("Transfer-Encoding"));
  EXPECT_FALSE(req.headers.has("Host"));
}

// Two Content-Length lines with the same number, apart from blanks and the case of the name, leave
// a single field in the list, so a handler cannot meet two.
TEST(RequestHead, EqualLengthsBecomeOneField) {
  const HeadResult r =
      parse("PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\ncontent-length: \t3\r\n\r\n");
  ASSERT_EQ(outcome(r), "complete");
  EXPECT_EQ(r.request.headers.values("Content-Length").size(), 1u);
  EXPECT_EQ(r.request.headers.get("Content-Length"), "3");
}

// ---------------------------------------------------------------------------
// Feeding a head in pieces.

const std::string_view goodHeads[] = {
    "GET /a?b HTTP/1.1\r\nHost: h\r\nX-Folded: a\r\n b\r\n\r\n",
    "GET / HTTP/1.0\n\n",
    "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n",
    "PUT /a%20b/%C3%A9?q HTTP/1.1\r\nhost:\r\n h:81 \r\nconnection: x, close\r\n"
    "TRANSFER-ENCODING: chunked\r\ntrailer: x-sum\r\n\r\n",
    "GET http://u@example.com:8/p HTTP/1.0\r\nConnection: keep-alive\r\nHost: h\r\n\r\n",
};

// Every part of a parsed request in one text, to compare two parses.
std::string summary(const http::Request& r) {
  // The bar after every part keeps empty ones visible, so a value that slips from one field into
  // its neighbour changes the text. The number of bytes consumed is not included and has to be
  // checked separately.
  std::string out;
  for (std::string_view part :
       {r.method, r.target, r.path, r.escapedPath, r.rawQuery, r.targetHost, r.protocol, r.host}) {
    out.append(part).append("|");
  }
  for (const http::RequestHeaders::Field& f : r.headers) {
    out.append(f.name).append(":").append(f.value).append("|");
  }
  for (const std::string& name : r.trailerNames) out += "trailer " + name + "|";
  // The last two flags record that a length stood beside chunked and that a 1.0 request had its
  // coding ignored. Neither can be told from the other values alone.
  out += std::to_string(r.major) + "." + std::to_string(r.minor) + " " +
         std::to_string(r.declaredLength) + (r.wantsClose ? " close" : "") +
         (r.chunked ? " chunked" : "") + (r.lengthWithChunked ? " length+chunked" : "") +
         (r.ignoredTransferEncoding ? " ignored-te" : "");
  return out;
}

TEST(RequestHead, EveryPrefixIsIncompleteUntilTheLastByte) {
  for (std::string_view head : goodHeads) {
    // Two bytes of body follow the head, so the parser has to stop at the empty line by itself and
    // must not count them as consumed.
    const std::string withBody = std::string(head) + "xy";
    const HeadResult whole = parse(withBody);
    ASSERT_EQ(outcome(whole), "complete") << head;
    EXPECT_EQ(whole.consumed, head.size());
    // Starts with no bytes at all and ends one short of the full head. The cuts fall inside names,
    // escapes and between CR and LF, and none of them may be taken for an error while the input is
    // open.
    for (std::size_t cut = 0; cut < head.size(); ++cut) {
      EXPECT_EQ(outcome(parse(head.substr(0, cut))), "incomplete") << head << " cut at " << cut;
    }
  }
}

TEST(RequestHead, ProgressHandedBackGivesTheSameResultByteByByte) {
  for (std::string_view head : goodHeads) {
    // One context serves all calls for a head, because it carries the progress from one call to
    // the next. A new head needs a new context.
    HeadContext context;
    HeadResult r;
    std::size_t size = 0;
    for (; size <= head.size(); ++size) {
      // Each call gets all bytes from the start of the head, not just the new one; progress does
      // not replace the earlier bytes.
      r = http::parseRequestHead(head.substr(0, size), context);
      if (r.status != Status::incomplete) break;
      // Stored just after an incomplete result, as the loop has been left in the other cases.
      context.progress = r.progress;
    }
    ASSERT_EQ(outcome(r), "complete") << head;
    // The loop leaves size at the length that completed the head. Finishing early would give a
    // smaller number, and not finishing at all would give one more than the head's length.
    EXPECT_EQ(size, head.size());
    const HeadResult whole = parse(head);
    EXPECT_EQ(r.request.path, whole.request.path);
    EXPECT_EQ(r.request.headers.size(), whole.request.headers.size());
    EXPECT_EQ(r.request.declaredLength, whole.request.declaredLength);
    // A head read in one piece is taken in one pass; one read in pieces is
    // read again once complete: both give the same request.
    EXPECT_EQ(summary(r.request), summary(whole.request)) << head;
  }
}

TEST(RequestHead, CopiesAndKeptRequestsOutliveTheInput) {
  // The views point into the input, or into text the request holds: a
  // decoded or escaped path that differs from the target, a folded Host.
  for (std::string_view head : goodHeads) {
    std::string input(head);
    HeadResult r = parse(input);
    ASSERT_EQ(outcome(r), "complete") << head;
    const std::string want = summary(r.request);
    // An ordinary copy made before keepBytes() may still point into the input, so it is compared
    // while the input exists.
    http::Request copy = r.request;
    http::Request kept = r.request;
    // From here on this request holds its own bytes. Calling it after the input is gone would be
    // too late, as there would be nothing left to copy.
    kept.keepBytes();
    http::Request copyOfKept;
    // Assigned rather than constructed, so that copy assignment is covered too; the copy must hold
    // its own bytes and not point into the request it came from.
    copyOfKept = kept;
    EXPECT_EQ(summary(copy), want) << head;
    // Once the input is gone, only what holds its own bytes is still whole.
    input.assign(input.size(), '#');
    input = std::string();
    // A move must leave the views pointing at bytes that the new object holds. The request moved
    // from is not read again.
    http::Request moved = std::move(kept);
    EXPECT_EQ(summary(moved), want) << head;
    EXPECT_EQ(summary(copyOfKept), want) << head;
  }
  const std::string plain = "GET /a/b.css?x HTTP/1.1\r\nHost: h\r\n\r\n";
  const HeadResult r = parse(plain);
  // A path with nothing to decode or escape is the target's own bytes.
  EXPECT_EQ(r.request.path.data(), r.request.target.data());
  // Comparing addresses shows that no text was copied: all three views start at the same byte of
  // the input, so a plain path depends on the input staying alive.
  EXPECT_EQ(r.request.escapedPath.data(), r.request.target.data());
}

// Control bytes below 0x20 other than tab, and DEL, are refused; bytes from 0x80 up pass. NUL is
// in the list too, so the value has to be handled by its length and not as a C string.
TEST(RequestHead, EveryByteOfALongValueIsChecked) {
  // Values are checked several bytes at a time: a byte is judged the same at
  // every place, in a field line and in a continuation line.
  const std::pair<char, bool> bytes[] = {{'\x01', false}, {'\x1F', false}, {'\x7F', false},
                                         {'\0', false},   {'\t', true},    {'\x20', true},
                                         {'\x80', true},  {'\xFF', true},  {'\x7E', true}};
  for (const auto& [byte, allowed] : bytes) {
    // With 19 places the tested byte stands first, last and everywhere between, and 19 is no
    // multiple of 2, 4, 8 or 16, so blocks of such sizes leave a remainder to check as well.
    for (std::size_t at = 0; at < 19; ++at) {
      // Built as a string with a length, so that a NUL put into it stays inside the value when the
      // head is joined together.
      std::string value(19, 'v');
      value[at] = byte;
      // The second form puts the value in a continuation line behind a short first line, so the
      // fold is read before the byte under test.
      for (const std::string& lines : {"X: " + value, "X: a\r\n " + value}) {
        const std::string head = "GET / HTTP/1.1\r\nHost: h\r\n" + lines + "\r\n\r\n";
        EXPECT_EQ(outcome(parse(head)), allowed ? "complete" : rejectedAs(Rejection::generic400))
            << static_cast<int>(static_cast<unsigned char>(byte)) << " at " << at << ": " << lines;
      }
    }
  }
}

TEST(RequestHead, BadLineIsRejectedAsSoonAsItsLineEnds) {
  // A TLS handshake or other garbage is answered once an LF arrives, without
  // waiting for a head that will never come.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"\x16\x03\x01\x02\x00\x01", "\n"},
      {"GET / HTTP/1.1\r\nHost: h\r\nBad Line", "\r\n"},
      {"GET / HTTP/1.1\r\n Folded", "\n"},
      // A name that its own LF ends, with no colon.
      {"GET / HTTP/1.1\r\nHost: h\r\nNoColon", "\n"},
      // A bad byte in a value, or a CR inside it, waits for the LF as well.
      {"GET / HTTP/1.1\r\nHost: h\r\nX: a\x01b", "\r\n"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: a\rb", "\n"},
  };
  for (const auto& [before, lineEnd] : rows) {
    // The fault is already in the bytes, yet the answer waits for the end of the line. None of the
    // rows goes on to an empty line, so the rejection below is due to the line and not to a
    // finished head.
    EXPECT_EQ(outcome(parse(before)), "incomplete") << before;
    EXPECT_EQ(outcome(parse(std::string(before) + std::string(lineEnd))),
              rejectedAs(Rejection::generic400))
        << before;
  }
}

// ---------------------------------------------------------------------------
// How the input ends, and the CR LF tolerated after a POST.

struct EndRow {
  const char* what;
  std::string_view raw;
  // Tells the parser what follows the bytes: more may come, the stream ended, a read failed or the
  // size budget is spent. It matters when the head is unfinished, and a spent budget also changes
  // the reply to some bad heads.
  InputEnd end;
  bool afterPost;
  // Holds the text that outcome() makes, so a row can expect any of the three states.
  std::string want;
};

// With no bytes, the connection closes without a reply. A partial head earns a 400 when the stream
// ended, silence when the read failed and a 431 when the budget is spent. A complete good head is
// accepted whatever the end, so the end is no reason to refuse by itself.
TEST(RequestHead, EndOfInputDecidesAnUnfinishedHead) {
  const std::string complete = "complete";
  const std::string incomplete = "incomplete";
  const std::string silent = rejectedAs(Rejection::closeSilently);
  const std::string bad = rejectedAs(Rejection::generic400);
  const std::string tooLarge = rejectedAs(Rejection::tooLarge431);
  const std::string_view partial = "GET / HTTP/1.1\r\nHost: h\r\n";
  // Refused with a plain 400 while the input is open, but with 431 once the budget is spent:
  // faults found while reading the head give way to the size reply.
  const std::string_view twoHosts = "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n";
  const EndRow rows[] = {
      {"nothing, stream ended", "", InputEnd::endOfStream, false, silent},
      {"nothing, read failed", "", InputEnd::readFailed, false, silent},
      {"partial head, stream ended", partial, InputEnd::endOfStream, false, bad},
      {"request line cut short", "GET / HTTP/1.1", InputEnd::endOfStream, false, bad},
      {"partial head, read failed", partial, InputEnd::readFailed, false, silent},
      {"partial head, budget spent", partial, InputEnd::budgetUsedUp, false, tooLarge},
      {"complete head, stream ended", "GET / HTTP/1.0\r\n\r\n", InputEnd::endOfStream, false,
       complete},
      {"bad head, budget spent", twoHosts, InputEnd::budgetUsedUp, false, tooLarge},
      {"bad request line, budget spent", "BAD\r\n", InputEnd::budgetUsedUp, false, tooLarge},
      {"bad coding, budget spent", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
       InputEnd::budgetUsedUp, false, tooLarge},
      // The version and Host checks follow the read and keep their own reply.
      {"bad version, budget spent", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", InputEnd::budgetUsedUp,
       false, rejectedAs(Rejection::version505)},
      {"no Host, budget spent", "GET / HTTP/1.1\r\n\r\n", InputEnd::budgetUsedUp, false,
       rejectedAs(Rejection::missingHost400)},
      // After a POST, up to 4 CR or LF bytes are skipped.
      {"CR LF after POST", "\r\nGET / HTTP/1.0\r\n\r\n", InputEnd::open, true, complete},
      {"LF LF after POST", "\n\nGET / HTTP/1.0\r\n\r\n", InputEnd::open, true, complete},
      {"4 bytes after POST", "\r\n\r\nGET / HTTP/1.0\r\n\r\n", InputEnd::open, true, complete},
      {"5th byte is a line", "\r\n\r\n\nGET / HTTP/1.0\r\n\r\n", InputEnd::open, true, bad},
      {"only skipped bytes yet", "\r\n\r", InputEnd::open, true, incomplete},
      {"only skipped bytes, stream ended", "\r\n", InputEnd::endOfStream, true, silent},
      {"CR LF without a POST before", "\r\nGET / HTTP/1.0\r\n\r\n", InputEnd::open, false, bad},
  };
  for (const EndRow& row : rows) {
    // A new context for each row, so that no progress from one head reaches the next.
    HeadContext context;
    context.end = row.end;
    context.afterPost = row.afterPost;
    const HeadResult r = http::parseRequestHead(row.raw, context);
    EXPECT_EQ(outcome(r), row.want) << row.what;
    if (r.status == Status::complete) {
      // The CR and LF bytes skipped after a POST count as consumed: 2 of them before an 18-byte
      // head give 20. A caller that left them out would start the next request two bytes early.
      EXPECT_EQ(r.consumed, row.raw.size()) << row.what;
    }
  }
}

TEST(RequestHead, HeadBudgetIsExactlyTheHeaderSizeLimit) {
  // Many distinct fields, then one padding field that brings the head (request
  // line, field lines and the empty line) to the size wanted.
  const auto headOfSize = [](std::size_t size) {
    // The size must leave room for the fields and the padding line: the subtraction below is
    // unsigned and would wrap to a huge number for a small size.
    std::string head = "GET / HTTP/1.1\r\nHost: h\r\n";
    // Filling stops at about half the size, which leaves the other half for the padding field.
    for (int i = 0; head.size() < size / 2; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
    const std::string padStart = "X-Pad: ";
    // The 4 stands for the CR LF that ends the padding line and the CR LF of the empty line, so
    // the head comes out at exactly the size asked for.
    head += padStart + std::string(size - head.size() - padStart.size() - 4, 'p') + "\r\n\r\n";
    return head;
  };
  // 1,052,672 is 1,048,576 + 4,096. The number is written out so that a change of the limit shows
  // here.
  EXPECT_EQ(http::headBudget, 1'052'672u);

  const std::string fits = headOfSize(http::headBudget);
  // Checks the helper first; with a head of another size the results below would say nothing about
  // the limit.
  ASSERT_EQ(fits.size(), http::headBudget);
  // The budget is reported as spent although the head is complete. Using the last permitted byte
  // is no reason to refuse, and the complete head wins.
  const HeadResult accepted = parse(fits, InputEnd::budgetUsedUp);
  ASSERT_EQ(outcome(accepted), "complete");
  EXPECT_EQ(accepted.consumed, http::headBudget);
  EXPECT_EQ(accepted.request.headers.get("X-0"), "v");

  // One byte more: the reader stops at the budget, one byte short of the end.
  const std::string over = headOfSize(http::headBudget + 1);
  // Only the final LF is cut off, so nothing but the spent budget can cause the refusal.
  EXPECT_EQ(
      outcome(parse(std::string_view(over).substr(0, http::headBudget), InputEnd::budgetUsedUp)),
      rejectedAs(Rejection::tooLarge431));
}

// ---------------------------------------------------------------------------

TEST(RejectionReply, IsByteExact) {
  // Starts with the CR LF that ends the status line and finishes with the empty line before the
  // body. There is no Content-Length, so the client finds the end of the body when the connection
  // closes.
  const std::string fields =
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  // A silent close has an empty reply, so there is nothing to send. In the other rows the body
  // repeats the status line without the protocol, except for 501, which has a text of its own. The
  // version and Host replies carry their explanation in the status line too.
  const std::pair<Rejection, std::string> rows[] = {
      {Rejection::closeSilently, ""},
      {Rejection::generic400, "HTTP/1.1 400 Bad Request" + fields + "400 Bad Request"},
      {Rejection::tooLarge431, "HTTP/1.1 431 Request Header Fields Too Large" + fields +
                                   "431 Request Header Fields Too Large"},
      {Rejection::unsupportedTransferEncoding501,
       "HTTP/1.1 501 Not Implemented" + fields + "Unsupported transfer encoding"},
      {Rejection::version505,
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + fields +
           "505 HTTP Version Not Supported: unsupported protocol version"},
      {Rejection::missingHost400, "HTTP/1.1 400 Bad Request: missing required Host header" +
                                      fields + "400 Bad Request: missing required Host header"},
      {Rejection::malformedHost400, "HTTP/1.1 400 Bad Request: malformed Host header" + fields +
                                        "400 Bad Request: malformed Host header"},
  };
  for (const auto& [rejection, want] : rows) {
    EXPECT_EQ(http::rejectionReply(rejection), want) << rejectionName(rejection);
  }
}

TEST(EscapePath, KeepsPathCharactersAndEscapesEveryOtherByte) {
  // Slashes stay, so a whole path can be passed in at once and keeps its segments.
  EXPECT_EQ(http::escapePath("/aZ0-_.~$&+,/:;=@"), "/aZ0-_.~$&+,/:;=@");
  // The input is taken as a plain path, so a percent sign becomes %25 and a path that is already
  // escaped would be escaped twice. It is stricter than the escapedPath of a parsed request, where
  // brackets, parentheses, the asterisk, the apostrophe and the exclamation mark stay as the
  // client sent them. Non-ASCII text is escaped byte by byte with capital hex digits.
  EXPECT_EQ(http::escapePath("/a b/\xC3\xA4?#%*!'()[]\"|\\\x01"),
            "/a%20b/%C3%A4%3F%23%25%2A%21%27%28%29%5B%5D%22%7C%5C%01");
}

}  // namespace

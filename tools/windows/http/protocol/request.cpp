#include "http/protocol/request.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

#include "text.hpp"

namespace http {

namespace {

using Status = HeadResult::Status;

constexpr std::array<bool, 256> byteSet(std::string_view extra, bool alnum) {
  std::array<bool, 256> t{};
  if (alnum) {
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  }
  for (char c : extra) t[static_cast<unsigned char>(c)] = true;
  return t;
}

// Bytes a path keeps unescaped in its escaped form.
constexpr auto pathPlain = byteSet("-_.~$&+,/:;=@", true);
// Bytes that a client's escaped path may carry as they are; its own escapes
// ("%" and two hexadecimal digits) are kept byte for byte.
constexpr auto pathAsSent = byteSet("-_.~$&+,/:;=@!'()*[]%", true);
// The same but for "%", which starts an escape.
constexpr auto pathAsSentLiteral = byteSet("-_.~$&+,/:;=@!'()*[]", true);
// Registered names of an authority: unreserved, sub-delimiters and escapes.
constexpr auto regName = byteSet("-_.~!$&'()*+,;=%", true);
constexpr auto userInfo = byteSet("-_.~!$&'()*+,;=%:", true);
// IP literals, version futures and zone identifiers inside brackets.
constexpr auto ipLiteral = byteSet("-_.~!$&'()*+,;=%:", true);
constexpr auto hostField = byteSet("!$%&'()*+,-.:;=[]_~", true);

bool in(const std::array<bool, 256>& set, char c) {
  return set[static_cast<unsigned char>(c)];
}

// Every byte outside `keep` as "%" and two upper-case hexadecimal digits.
std::string escapeExcept(const std::array<bool, 256>& keep, std::string_view s) {
  // Mostly nothing needs escaping: the part before the first byte that does
  // is taken in one piece.
  std::size_t plain = 0;
  while (plain < s.size() && in(keep, s[plain])) ++plain;
  if (plain == s.size()) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  out.append(s.substr(0, plain));
  for (char c : s.substr(plain)) {
    if (in(keep, c)) {
      out += c;
    } else {
      text::appendPercentEscape(out, c);
    }
  }
  return out;
}

bool isControl(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7F;
}

bool isSpaceOrTab(char c) {
  return c == ' ' || c == '\t';
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Spaces and tabs off both ends, as field values are trimmed.
std::string_view trimSpaceTab(std::string_view s) {
  while (!s.empty() && isSpaceOrTab(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpaceOrTab(s.back())) s.remove_suffix(1);
  return s;
}

// ASCII case folded; `lower` is in lower case.
bool equalsLower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (text::lowerAscii(s[i]) != lower[i]) return false;
  }
  return true;
}

// Calls `each` with every non-empty trimmed element of a comma-separated list.
template <typename Each>
void forEachElement(std::string_view list, std::string_view space, Each each) {
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view element = text::trim(list.substr(0, comma), space);
    if (!element.empty()) each(element);
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || text::hexValue(s[i + 1]) < 0 || text::hexValue(s[i + 2]) < 0) {
      return false;
    }
    i += 2;
  }
  return true;
}

bool allIn(const std::array<bool, 256>& set, std::string_view s) {
  for (char c : s) {
    if (!in(set, c)) return false;
  }
  return true;
}

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), isDigit);
}

// userinfo "@" host [":" port]; the host may be a bracketed literal, and bytes
// of 0x80 and above pass so that internationalised names are not refused.
bool parseAuthority(std::string_view authority, std::string_view& hostPort) {
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    if (!allIn(userInfo, info) || !validEscapes(info)) return false;
    authority.remove_prefix(at + 1);
  }
  hostPort = authority;
  std::string_view name = authority, port;
  bool hasPort = false;
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    name = authority.substr(1, close - 1);
    if (!allIn(ipLiteral, name)) return false;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      hasPort = true;
      port = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      name = authority.substr(0, colon);
      hasPort = true;
      port = authority.substr(colon + 1);
    }
    for (char c : name) {
      if (static_cast<unsigned char>(c) < 0x80 && !in(regName, c)) return false;
    }
  }
  return validEscapes(name) && (!hasPort || allDigits(port));
}

struct TargetParts {
  std::string_view rawPath;
  std::string_view query;
  std::string_view host;
  bool escapes = true;  ///< the path may hold an escape
  bool plain = false;   ///< the path has no byte that its escaped form escapes
};

// An absolute path and its query in one pass: no control byte, the path's
// escapes well formed, and what the request's paths need to know of it.
bool splitOriginForm(std::string_view target, TargetParts& out) {
  const std::size_t n = target.size();
  bool escapes = false, plain = true;
  std::size_t i = 0;
  for (; i < n; ++i) {
    const char c = target[i];
    if (in(pathAsSentLiteral, c)) continue;
    if (c == '?') break;
    if (c == '%') {
      if (i + 2 >= n || text::hexValue(target[i + 1]) < 0 || text::hexValue(target[i + 2]) < 0) {
        return false;
      }
      escapes = true;
      i += 2;
      continue;
    }
    if (isControl(c)) return false;
    plain = false;
  }
  out.rawPath = target.substr(0, i);
  if (i < n) {
    out.query = target.substr(i + 1);
    if (std::any_of(out.query.begin(), out.query.end(), isControl)) return false;
  }
  out.escapes = escapes;
  out.plain = plain;
  return true;
}

// Splits a request target: "*", an absolute path, an absolute URI, or for
// CONNECT an authority. False when the target is none of these.
bool splitTarget(std::string_view method, std::string_view target, TargetParts& out) {
  if (!target.empty() && target[0] == '/') return splitOriginForm(target, out);
  if (target.empty() || std::any_of(target.begin(), target.end(), isControl)) return false;
  if (target == "*") {
    out.rawPath = target;
    return true;
  }
  if (method == "CONNECT" && target[0] != '/') {
    // An authority has no path, so the router sees an empty one.
    return parseAuthority(target, out.host) && !out.host.empty();
  }
  std::string_view rest = target;
  if (target[0] != '/') {
    std::size_t i = 0;
    const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!isLetter(target[0])) return false;
    while (i < target.size() && (isLetter(target[i]) || isDigit(target[i]) || target[i] == '+' ||
                                 target[i] == '-' || target[i] == '.')) {
      ++i;
    }
    if (i == target.size() || target[i] != ':') return false;
    rest = target.substr(i + 1);
  }
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    out.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (target[0] != '/') {
    if (rest.substr(0, 2) == "//") {
      rest.remove_prefix(2);
      const std::size_t slash = std::min(rest.find('/'), rest.size());
      if (!parseAuthority(rest.substr(0, slash), out.host)) return false;
      rest.remove_prefix(slash);
    } else if (rest.empty() || rest[0] != '/') {
      // A rootless URI such as "mailto:x" has no path to serve.
      rest = {};
    }
  }
  out.rawPath = rest;
  return validEscapes(rest);
}

bool parseVersion(std::string_view version, int& major, int& minor) {
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !isDigit(version[5]) ||
      version[6] != '.' || !isDigit(version[7])) {
    return false;
  }
  major = version[5] - '0';
  minor = version[7] - '0';
  return true;
}

struct RequestLine {
  std::string_view method, target, version;
  int major = 0, minor = 0;
  TargetParts parts;
};

bool parseRequestLine(std::string_view line, RequestLine& out) {
  // The method is a token that the first space ends: one walk finds both.
  std::size_t sp1 = 0;
  while (sp1 < line.size() && in(tokenChars, line[sp1])) ++sp1;
  if (sp1 == 0 || sp1 == line.size() || line[sp1] != ' ') return false;
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  out.method = line.substr(0, sp1);
  out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  out.version = line.substr(sp2 + 1);
  return parseVersion(out.version, out.major, out.minor) &&
         splitTarget(out.method, out.target, out.parts);
}

// The offset of the first byte from `i` on that is a control byte (a tab
// included) or DEL, or `s.size()`. Eight bytes at a time: a word with no such
// byte passes whole, and in one with some the lowest is found exactly, since
// the borrows that make false hits run only upward from a true one.
std::size_t firstControl(std::string_view s, std::size_t i) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    for (; i + 8 <= s.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, sizeof w);
      const std::uint64_t del = w ^ (ones * 0x7F);
      const std::uint64_t hits = (((w - ones * 0x20) & ~w) | ((del - ones) & ~del)) & highs;
      if (hits != 0) return i + static_cast<std::size_t>(std::countr_zero(hits)) / 8;
    }
  }
  for (; i < s.size(); ++i) {
    if (isControl(s[i])) return i;
  }
  return s.size();
}

// Whether `s` holds only bytes a field value may carry: no control byte but tabs.
bool validValue(std::string_view s) {
  for (std::size_t i = firstControl(s, 0); i < s.size(); i = firstControl(s, i + 1)) {
    if (s[i] != '\t') return false;
  }
  return true;
}

// Where a field line has no colon: it continues the field before it.
constexpr std::size_t continuation = 0;

// Checks a header line other than the request line and the empty line: a
// line that begins with a space or tab continues the field before it; any
// other is a token name, a colon and a value. Returns the colon's offset
// (`continuation` for a continuation line), or npos when the line is bad.
std::size_t checkFieldLine(std::string_view line, bool firstField) {
  if (isSpaceOrTab(line[0])) {
    return !firstField && validValue(line) ? continuation : std::string_view::npos;
  }
  std::size_t colon = 0;
  while (colon < line.size() && in(tokenChars, line[colon])) ++colon;
  if (colon == 0 || colon == line.size() || line[colon] != ':') return std::string_view::npos;
  return validValue(line.substr(colon + 1)) ? colon : std::string_view::npos;
}

// Splits off the line that starts at `pos` (an LF is known to follow); the CR
// before the LF is dropped.
std::string_view takeLine(std::string_view head, std::size_t& pos) {
  const std::size_t lf = head.find('\n', pos);
  std::string_view line = head.substr(pos, lf - pos);
  pos = lf + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// A field line read in one walk from its first byte: the name up to the
// colon, then the value, whose bytes are checked on the way to the line's end.
struct FieldScan {
  enum class Kind : std::uint8_t {
    field,         // a name, a colon and a value
    continuation,  // a line that continues the field before it
    headEnd,       // the empty line
    bad,           // not a field line; rejected once its LF has come
    open,          // no LF yet, and nothing wrong so far
  };
  Kind kind = Kind::open;
  std::size_t colon = 0;  // the colon's offset, for a field
  std::size_t end = 0;    // where the line's text ends (its CR or LF)
  std::size_t next = 0;   // after the LF; for a bad line, where to look for it
};

FieldScan scanFieldLine(std::string_view bytes, std::size_t start, bool firstField) {
  using Kind = FieldScan::Kind;
  FieldScan f;
  const std::size_t n = bytes.size();
  std::size_t i = start;
  if (bytes[i] == '\n' || (bytes[i] == '\r' && i + 1 < n && bytes[i + 1] == '\n')) {
    f.kind = Kind::headEnd;
    f.next = i + (bytes[i] == '\r' ? 2 : 1);
    return f;
  }
  if (isSpaceOrTab(bytes[i])) {
    if (firstField) {
      f.kind = Kind::bad;
      f.next = i;
      return f;
    }
    f.kind = Kind::continuation;
  } else {
    while (i < n && tokenChars[static_cast<unsigned char>(bytes[i])]) ++i;
    if (i == n) return f;
    if (i == start || bytes[i] != ':') {
      f.kind = Kind::bad;
      f.next = i;
      return f;
    }
    f.kind = Kind::field;
    f.colon = i++;
  }
  // Field values may hold tabs and bytes of 0x80 and above, but no other control.
  for (;;) {
    i = firstControl(bytes, i);
    if (i == n) break;
    const char c = bytes[i];
    if (c == '\t') {
      ++i;
      continue;
    }
    if (c == '\n' || (c == '\r' && i + 1 < n && bytes[i + 1] == '\n')) {
      f.end = i;
      f.next = i + (c == '\r' ? 2 : 1);
      return f;
    }
    if (c == '\r' && i + 1 == n) break;
    f.kind = Kind::bad;
    f.next = i;
    return f;
  }
  f.kind = Kind::open;
  return f;
}

std::size_t leadingSkip(std::string_view bytes, bool afterPost) {
  // Old clients follow a POST body with a stray CR LF; tolerate it, but only
  // among the first bytes, which a kept connection waits for.
  std::size_t skip = 0;
  if (!afterPost) return skip;
  const std::size_t n = std::min(sizes::requestStart, bytes.size());
  while (skip < n && (bytes[skip] == '\r' || bytes[skip] == '\n')) ++skip;
  return skip;
}

bool parseLength(std::string_view text, std::int64_t& out) {
  if (text.empty() || !allDigits(text)) return false;
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (char c : text) {
    const int digit = c - '0';
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

HeadResult rejected(Rejection rejection) {
  HeadResult result;
  result.status = Status::rejected;
  result.rejection = rejection;
  return result;
}

// What the field lines of a head say, gathered a line at a time: the fields
// for the request's header set, as views of the head, and its Host values,
// which go to the request itself (a second one is refused, so only the first
// is kept).
struct FieldReader {
  RequestHeaders headers;
  std::string_view host;   // the first Host value, unless it was folded
  std::string hostJoined;  // the first Host value with its continuation lines
  std::string joined;      // the last field's value with its continuation lines, while folded
  std::size_t hosts = 0;
  bool folded = false;
  enum class Last : std::uint8_t { field, firstHost, laterHost } last = Last::field;

  // One field line, known to be well formed; a line that begins with a space
  // or tab continues the one before it.
  void add(std::string_view line, std::size_t colon) {
    if (colon == continuation) {
      const std::string_view more = trimSpaceTab(line);
      folded = true;
      if (last == Last::field) {
        if (joined.empty()) joined = headers.lastValue();
        joined += ' ';
        joined += more;
      } else if (last == Last::firstHost) {
        if (hostJoined.empty()) hostJoined = host;
        hostJoined += ' ';
        hostJoined += more;
      }
      return;
    }
    endFold();
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimSpaceTab(line.substr(colon + 1));
    if (name.size() == 4 && equalsLower(name, "host")) {
      if (++hosts == 1) {
        host = value;
        last = Last::firstHost;
      } else {
        last = Last::laterHost;
      }
      return;
    }
    // Room for the fields of most heads in one allocation.
    if (headers.empty()) headers.reserve(16);
    headers.add(name, value);
    last = Last::field;
  }

  // A folded value is held once its last continuation line has been read.
  void endFold() {
    if (joined.empty()) return;
    headers.lastValue() = headers.hold(std::move(joined));
    joined.clear();
  }

  // The field lines of `head` from `pos` to the empty line.
  void addLines(std::string_view head, std::size_t pos) {
    for (std::string_view line = takeLine(head, pos); !line.empty(); line = takeLine(head, pos)) {
      add(line, isSpaceOrTab(line[0]) ? continuation : line.find(':'));
    }
  }

  // Into the request's header set and host; true when there was no field line at all.
  bool finish(Request& req) {
    endFold();
    if (folded) {
      // Empty continuation lines may leave spaces at either end.
      headers.forEachValue([](std::string_view& v) { v = trimSpaceTab(v); });
      if (!hostJoined.empty()) host = req.hold(std::string(trimSpaceTab(hostJoined)));
    }
    const bool noFields = headers.empty() && hosts == 0;
    req.headers = std::move(headers);
    return noFields;
  }
};

// The request line's parts into the request.
void takeRequestLine(const RequestLine& rl, Request& req) {
  req.method = rl.method;
  req.target = rl.target;
  req.protocol = rl.version;
  req.major = rl.major;
  req.minor = rl.minor;
  // The target "*" passes through as its own path.
  const std::string_view raw = rl.parts.rawPath;
  // splitTarget has checked every escape, so decoding cannot fail here. Most
  // paths have no escape and no byte to escape: their views are the target's.
  const bool escapes = rl.parts.escapes && raw.find('%') != std::string_view::npos;
  req.path = escapes ? req.hold(text::percentDecode(raw).value_or("")) : raw;
  // Escaping only what may not stand in a path keeps the client's own %2F and
  // %2e opaque to the router's cleaning.
  const bool plain = rl.parts.plain || allIn(pathAsSent, raw);
  req.escapedPath = plain ? raw : req.hold(escapeExcept(pathAsSent, raw));
  req.rawQuery = rl.parts.query;
  req.targetHost = rl.parts.host;
}

// Whether the client asks to close after the response, from its Connection tokens.
void readConnectionTokens(Request& req) {
  bool hasClose = false, hasKeepAlive = false;
  for (std::string_view v : req.headers.values("Connection")) {
    forEachElement(v, " \t", [&](std::string_view token) {
      hasClose = hasClose || text::equalsIgnoreAsciiCase(token, "close");
      hasKeepAlive = hasKeepAlive || text::equalsIgnoreAsciiCase(token, "keep-alive");
    });
  }
  req.wantsClose = req.atLeast(1, 1) ? hasClose : hasClose || !hasKeepAlive;
}

// The body's framing from Transfer-Encoding, Content-Length and Trailer; the
// rejection when they cannot be trusted.
std::optional<Rejection> readBodyFraming(Request& req) {
  RequestHeaders& headers = req.headers;
  // Only one plain "chunked" is supported: anything more is where request
  // smuggling hides. HTTP/1.0 has no transfer codings, so the field is ignored there.
  if (const RequestHeaders::Values te = headers.values("Transfer-Encoding"); !te.empty()) {
    if (req.atLeast(1, 1)) {
      if (te.size() != 1 || !text::equalsIgnoreAsciiCase(*te.begin(), "chunked")) {
        return Rejection::unsupportedTransferEncoding501;
      }
      req.chunked = true;
    } else {
      req.ignoredTransferEncoding = true;
      req.wantsClose = true;
    }
    headers.remove("Transfer-Encoding");
  }

  if (const RequestHeaders::Values lengths = headers.values("Content-Length"); !lengths.empty()) {
    // One walk over the values: a head may carry thousands of them.
    const std::string_view first = text::trim(*lengths.begin());
    std::size_t count = 0;
    for (std::string_view length : lengths) {
      if (text::trim(length) != first) return Rejection::generic400;
      ++count;
    }
    std::int64_t length = 0;
    if (!parseLength(first, length)) return Rejection::generic400;
    if (req.chunked) {
      headers.remove("Content-Length");
      req.lengthWithChunked = true;
      req.wantsClose = true;
    } else {
      if (count > 1) headers.set("Content-Length", first);
      req.declaredLength = length;
    }
  }

  if (req.chunked) {
    req.declaredLength = -1;
    bool badTrailer = false;
    // A head may announce hundreds of thousands of names: repeats are found
    // by hash, not by a search of those kept so far.
    std::unordered_set<std::string> seen;
    for (std::string_view v : headers.values("Trailer")) {
      forEachElement(v, " \t\r\n", [&](std::string_view element) {
        std::string name = canonicalHeaderName(element);
        badTrailer = badTrailer || name == "Transfer-Encoding" || name == "Trailer" ||
                     name == "Content-Length";
        if (seen.insert(name).second) req.trailerNames.push_back(std::move(name));
      });
    }
    if (badTrailer) return Rejection::generic400;
  }
  return std::nullopt;
}

// The HTTP/2 connection preface reaches the router like a request, and the
// connection must not be reused after it. Only a preface without any field
// line counts, whatever the fields would have been. True for the preface.
bool readPreface(Request& req, bool noFields) {
  if (req.method != "PRI" || req.target != "*" || req.protocol != "HTTP/2.0" || !noFields) {
    return false;
  }
  req.declaredLength = -1;
  req.wantsClose = true;
  return true;
}

// The version and the Host rules, then the request's host.
std::optional<Rejection> checkVersionAndHost(Request& req, const FieldReader& fields,
                                             bool preface) {
  const bool priStar = req.method == "PRI" && req.target == "*";
  if (req.major != 1 && !(priStar && req.major == 2 && req.minor == 0)) {
    return Rejection::version505;
  }
  if (fields.hosts == 0 && req.atLeast(1, 1) && req.method != "CONNECT" && !preface) {
    return Rejection::missingHost400;
  }
  if (fields.hosts == 1 && !allIn(hostField, fields.host)) return Rejection::malformedHost400;
  // The target's host wins over the field; an absolute URI with an empty host
  // falls back to the field.
  if (!req.targetHost.empty()) {
    req.host = req.targetHost;
  } else {
    req.host = fields.host;
  }
  return std::nullopt;
}

// Builds the request from a head whose lines are known to be well formed, and
// applies the rules that need the whole header section; the rejection when
// they refuse it.
std::optional<Rejection> buildRequest(std::string_view head, InputEnd end, RequestLine& line,
                                      bool lineRead, FieldReader& fields, Request& req) {
  // A failure while the head was being read turns into 431 once the budget is
  // spent; the version and Host checks come after the read and keep their own reply.
  const auto readFailure = [end](Rejection r) {
    return end == InputEnd::budgetUsedUp ? Rejection::tooLarge431 : r;
  };
  req.setHead(head);
  // The scan that found the head's end has mostly read every line of it
  // already; otherwise (a head that came in pieces) its lines are read again.
  if (!lineRead) {
    std::size_t pos = 0;
    parseRequestLine(takeLine(head, pos), line);
    fields.addLines(head, pos);
  }
  const bool noFields = fields.finish(req);
  takeRequestLine(line, req);
  if (fields.hosts > 1) return readFailure(Rejection::generic400);
  readConnectionTokens(req);
  if (const std::optional<Rejection> r = readBodyFraming(req)) return readFailure(*r);
  const bool preface = readPreface(req, noFields);
  return checkVersionAndHost(req, fields, preface);
}

HeadResult finishHead(std::string_view head, InputEnd end, RequestLine& line, bool lineRead,
                      FieldReader& fields, std::size_t consumed) {
  // One object returned on every path, so that it is built in the caller's place.
  HeadResult result;
  if (const std::optional<Rejection> r =
          buildRequest(head, end, line, lineRead, fields, result.request)) {
    result.request = Request();
    result.status = Status::rejected;
    result.rejection = *r;
  } else {
    result.status = Status::complete;
    result.consumed = consumed;
  }
  return result;
}

}  // namespace

std::string escapePath(std::string_view path) {
  return escapeExcept(pathPlain, path);
}

template <typename Each>
void Request::forEachView(Each each) {
  for (std::string_view* v :
       {&method, &target, &path, &escapedPath, &rawQuery, &targetHost, &protocol, &host, &head_}) {
    each(*v);
  }
}

Request::Request(const Request& other)
    : method(other.method),
      target(other.target),
      path(other.path),
      escapedPath(other.escapedPath),
      rawQuery(other.rawQuery),
      targetHost(other.targetHost),
      protocol(other.protocol),
      major(other.major),
      minor(other.minor),
      headers(other.headers),
      host(other.host),
      declaredLength(other.declaredLength),
      wantsClose(other.wantsClose),
      chunked(other.chunked),
      trailerNames(other.trailerNames),
      lengthWithChunked(other.lengthWithChunked),
      ignoredTransferEncoding(other.ignoredTransferEncoding),
      head_(other.head_),
      held_(other.held_) {
  auto mine = held_.begin();
  for (const std::string& theirs : other.held_) {
    forEachView([&](std::string_view& v) { rebaseView(v, theirs, mine->data()); });
    ++mine;
  }
}

Request& Request::operator=(const Request& other) {
  if (this != &other) *this = Request(other);
  return *this;
}

std::string_view Request::hold(std::string text) {
  held_.push_front(std::move(text));
  return held_.front();
}

void Request::keepBytes() {
  if (head_.empty()) return;
  const std::string_view old = head_;
  const std::string& copy = held_.emplace_front(old);
  forEachView([&](std::string_view& v) { rebaseView(v, old, copy.data()); });
  headers.rebase(old, copy.data());
}

HeadResult parseRequestHead(std::string_view bytes, const HeadContext& context) {
  const std::size_t skip = leadingSkip(bytes, context.afterPost);
  HeadProgress p = context.progress;
  if (p.lines == 0) {
    // The skip grows while fewer than sizes::requestStart bytes are
    // buffered, so the request line starts after the skip as known now.
    p.lineStart = skip;
    p.scanned = std::max(p.scanned, skip);
  }

  std::size_t headEnd = std::string_view::npos;
  // The request line and the fields as read in this call; their views point
  // into `bytes`. The fields are taken only when the request line was read
  // here too, so that none is missing.
  RequestLine requestLine;
  bool lineRead = false;
  FieldReader fields;
  while (p.scanned < bytes.size()) {
    if (p.lines > 0 && p.scanned == p.lineStart) {
      // A field line from its first byte. One that came in pieces is looked
      // at again only once its LF has come, below, so that a long line sent
      // a byte at a time is not walked again for every byte.
      const FieldScan f = scanFieldLine(bytes, p.lineStart, p.lines == 1);
      if (f.kind == FieldScan::Kind::headEnd) {
        headEnd = f.next;
        break;
      }
      if (f.kind == FieldScan::Kind::open ||
          (f.kind == FieldScan::Kind::bad &&
           std::memchr(bytes.data() + f.next, '\n', bytes.size() - f.next) == nullptr)) {
        p.scanned = bytes.size();
        break;
      }
      if (f.kind == FieldScan::Kind::bad) {
        return rejected(context.end == InputEnd::budgetUsedUp ? Rejection::tooLarge431
                                                              : Rejection::generic400);
      }
      if (lineRead) {
        fields.add(bytes.substr(p.lineStart, f.end - p.lineStart),
                   f.kind == FieldScan::Kind::continuation ? continuation : f.colon - p.lineStart);
      }
      ++p.lines;
      p.lineStart = p.scanned = f.next;
      continue;
    }
    const void* found = std::memchr(bytes.data() + p.scanned, '\n', bytes.size() - p.scanned);
    if (found == nullptr) {
      p.scanned = bytes.size();
      break;
    }
    const auto lf = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
    std::string_view line = bytes.substr(p.lineStart, lf - p.lineStart);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool valid;
    if (p.lines == 0) {
      valid = parseRequestLine(line, requestLine);
      lineRead = valid;
    } else if (line.empty()) {
      headEnd = lf + 1;
      break;
    } else {
      const std::size_t colon = checkFieldLine(line, p.lines == 1);
      valid = colon != std::string_view::npos;
      if (valid && lineRead) fields.add(line, colon);
    }
    if (!valid) {
      return rejected(context.end == InputEnd::budgetUsedUp ? Rejection::tooLarge431
                                                            : Rejection::generic400);
    }
    ++p.lines;
    p.lineStart = p.scanned = lf + 1;
  }

  if (headEnd == std::string_view::npos) {
    switch (context.end) {
      case InputEnd::open: {
        HeadResult result;
        result.progress = p;
        return result;
      }
      case InputEnd::endOfStream:
        // A stream that ends inside the head is a bad request; one that ends
        // before its first byte is just a client going away.
        return rejected(bytes.size() == skip ? Rejection::closeSilently : Rejection::generic400);
      case InputEnd::readFailed:
        return rejected(Rejection::closeSilently);
      case InputEnd::budgetUsedUp:
        return rejected(Rejection::tooLarge431);
    }
  }

  // Returned as made, so the request is built in the caller's place.
  return finishHead(bytes.substr(skip, headEnd - skip), context.end, requestLine, lineRead, fields,
                    headEnd);
}

}  // namespace http

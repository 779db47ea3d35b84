/*
 * Turns a Range value into checked byte ranges and frames them as a multipart body. parseRanges
 * clips each range to the content, so the later steps can rely on at least one byte per range and
 * on offsets inside the content. MultipartBody owns its ranges and strings and hands out headers,
 * copy instructions and the closing line in turn through next(). framedSize computes the length of
 * that same output without building it, so a change to the framing text must be made in both
 * places.
 */
#include "files/ranges.hpp"

#include <charconv>
#include <limits>
#include <optional>
#include <utility>

#include "text.hpp"

namespace files {

namespace {

constexpr std::string_view crlf = "\r\n";

using text::trim;

// An optional sign, then one or more decimal digits, within a signed 64-bit value.
std::optional<std::int64_t> readNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // A negative number may reach one further than a positive one, since the lowest 64-bit value is
  // -9223372036854775808.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The test runs before the multiplication so that value never passes the limit. For
    // 9223372036854775808 without a sign, the last digit 8 gives (limit - 8) / 10 =
    // 922337203685477579, which is below the 922337203685477580 read so far, so the number is
    // refused.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (!negative) return static_cast<std::int64_t>(value);
  // Negating value - 1 and then subtracting 1 reaches the lowest value without ever holding its
  // positive counterpart, which does not fit.
  return value == 0 ? 0 : -static_cast<std::int64_t>(value - 1) - 1;
}

void appendNumber(std::string& out, std::int64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

void appendContentRange(std::string& out, const ByteRange& range, std::int64_t size) {
  out += "bytes ";
  appendNumber(out, range.start);
  out += '-';
  // The last position is inclusive: start 0 and length 10 of 100 bytes give "bytes 0-9/100".
  appendNumber(out, range.start + range.length - 1);
  out += '/';
  appendNumber(out, size);
}

std::size_t numberLength(std::int64_t value) {
  char digits[24];
  return static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr -
                                  digits);
}

// Every part costs its boundary line ("--B" CRLF, with a CRLF before it from
// the second part on), "Content-Range: " value CRLF, "Content-Type: " type
// CRLF and an empty line; the closing line is CRLF "--B--" CRLF.
std::int64_t framedSize(const std::vector<ByteRange>& ranges, std::size_t typeLength,
                        std::size_t boundary, std::int64_t size) {
  // The 15 and 14 are the lengths of "Content-Range: " and "Content-Type: ". With a boundary of 60
  // characters and "text/plain" the sum is 109.
  const auto partFixed = static_cast<std::int64_t>(2 + boundary + 2 + 15 + 2 + 14 + typeLength + 2 +
                                                   2);  // "--" B CRLF, headers, CRLF
  const std::int64_t sizeLength = static_cast<std::int64_t>(numberLength(size));
  std::int64_t total = 0;
  for (const ByteRange& range : ranges) {
    // "bytes " FIRST "-" LAST "/" SIZE
    total += range.length + partFixed + 6 +
             static_cast<std::int64_t>(numberLength(range.start) +
                                       numberLength(range.start + range.length - 1)) +
             2 + sizeLength;
  }
  if (ranges.size() > 1) total += static_cast<std::int64_t>(ranges.size() - 1) * 2;
  // Bytes 0-9 of 100 as "text/plain" with a 60-character boundary cost 10 + 109 + 6 + 2 + 2 + 3 =
  // 132, and the closing line adds 68, which makes 200.
  return total + static_cast<std::int64_t>(2 + 2 + boundary + 2 + 2);
}

}  // namespace

std::string_view rangeErrorText(RangeError error) {
  switch (error) {
    case RangeError::invalid:
      return "invalid range";
    case RangeError::noOverlap:
      return "invalid range: failed to overlap";
    case RangeError::none:
      break;
  }
  return {};
}

RangeSet parseRanges(std::string_view text, std::int64_t size) {
  RangeSet result;
  if (text.empty()) return result;
  constexpr std::string_view unit = "bytes=";
  // The unit is compared exactly, so "Bytes=0-9" is invalid.
  if (text.substr(0, unit.size()) != unit) {
    result.error = RangeError::invalid;
    return result;
  }
  text.remove_prefix(unit.size());

  // An invalid element discards the ranges kept before it.
  const auto fail = [] { return RangeSet{{}, RangeError::invalid}; };
  bool noOverlap = false;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view element = trim(text.substr(0, comma));
    // Empty list elements are skipped, so "bytes=" or "bytes=," ends with no ranges and no error.
    if (!element.empty()) {
      const std::size_t dash = element.find('-');
      if (dash == std::string_view::npos) return fail();
      const std::string_view first = trim(element.substr(0, dash));
      const std::string_view last = trim(element.substr(dash + 1));
      if (first.empty()) {
        // readNumber would accept a sign, so a second dash as in "--5" is refused here. This keeps
        // count from being negative.
        if (last.empty() || last[0] == '-') return fail();
        const auto count = readNumber(last);
        if (!count) return fail();
        // A suffix that selects no bytes (bytes=-0, or any suffix of an empty
        // content) is treated like a range that overlaps nothing, since the
        // reply headers need a first and a last byte.
        const std::int64_t length = *count > size ? size : *count;
        if (length < 1) {
          noOverlap = true;
        } else {
          // For 100 bytes, "-5" gives start 95 and length 5, while "-500" was cut to 100 and gives
          // the whole content from 0.
          result.ranges.push_back({size - length, length});
        }
      } else {
        const auto start = readNumber(first);
        if (!start) return fail();
        // first lies before the first dash, so it cannot be negative. Only the upper bound needs a
        // test.
        if (*start >= size) {
          noOverlap = true;  // last is deliberately not read
        } else if (last.empty()) {
          result.ranges.push_back({*start, size - *start});
        } else {
          const auto end = readNumber(last);
          if (!end || *end < *start) return fail();
          // An end past the content is clipped: "90-200" of 100 bytes ends at 99 and has length
          // 10. Clipping also keeps the + 1 below from overflowing when the end is the largest
          // 64-bit value.
          const std::int64_t lastByte = *end >= size ? size - 1 : *end;
          result.ranges.push_back({*start, lastByte - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // One usable range is enough: "bytes=0-9,500-" of 100 bytes keeps the first and reports no
  // error.
  if (result.ranges.empty() && noOverlap) result.error = RangeError::noOverlap;
  return result;
}

bool rangesExceedContent(const std::vector<ByteRange>& ranges, std::int64_t size) {
  std::int64_t sum = 0;
  for (const ByteRange& range : ranges) {
    // sum never exceeds size here, so the subtraction cannot overflow where adding the lengths
    // could. For 100 bytes, "0-99,0-0" leaves 0 after the first range, and the second length of 1
    // exceeds it.
    if (range.length > size - sum) return true;
    sum += range.length;
  }
  return false;
}

std::string contentRange(const ByteRange& range, std::int64_t size) {
  std::string out;
  appendContentRange(out, range, size);
  return out;
}

std::string makeBoundary(const std::array<unsigned char, boundaryRandomBytes>& random) {
  std::string out;
  out.reserve(boundaryLength);
  for (const unsigned char b : random)
    text::appendHex(out, static_cast<char>(b), text::lowerHexDigits);
  return out;
}

std::int64_t multipartSize(const std::vector<ByteRange>& ranges, std::string_view contentType,
                           std::int64_t size) {
  return framedSize(ranges, contentType.size(), boundaryLength, size);
}

MultipartBody::MultipartBody(std::vector<ByteRange> ranges, std::string boundary,
                             std::string contentType, std::int64_t size)
    : ranges_(std::move(ranges)),
      boundary_(std::move(boundary)),
      contentType_(std::move(contentType)),
      contentSize_(size) {}

std::string MultipartBody::partHeader(std::size_t index) const {
  std::string out;
  appendPartHeader(out, index);
  return out;
}

void MultipartBody::appendPartHeader(std::string& out, std::size_t index) const {
  // The line break before a boundary ends the preceding part's bytes, so the first part has none.
  // framedSize counts these 2 bytes for the later parts only.
  if (index > 0) out += crlf;
  out += "--";
  out += boundary_;
  out += crlf;
  // Header lines in byte order of their names.
  out += "Content-Range: ";
  appendContentRange(out, ranges_[index], contentSize_);
  out += crlf;
  out += "Content-Type: ";
  out += contentType_;
  out += crlf;
  out += crlf;
}

std::string MultipartBody::closing() const {
  std::string out;
  appendClosing(out);
  return out;
}

void MultipartBody::appendClosing(std::string& out) const {
  out += crlf;
  out += "--";
  out += boundary_;
  out += "--";
  out += crlf;
}

std::int64_t MultipartBody::size() const {
  // The actual boundary length is used here, while multipartSize assumes the standard one.
  return framedSize(ranges_, contentType_.size(), boundary_.size(), contentSize_);
}

MultipartBody::Step MultipartBody::next() {
  Step step;
  // Even steps are headers and odd ones are copies. With two ranges, steps 0 to 3 serve the parts
  // and step 4 the closing line. step_ then stays at 5, where neither branch applies and the
  // default kind, done, is returned.
  const std::size_t part = step_ / 2;
  if (part < ranges_.size()) {
    if (step_ % 2 == 0) {
      // The one buffer is reused, so a body costs one part header of memory.
      buffer_.clear();
      appendPartHeader(buffer_, part);
      step.kind = Step::Kind::write;
      // The view points into buffer_, which a later call clears and refills, so the bytes must be
      // written or copied before calling next() again.
      step.bytes = buffer_;
    } else {
      step.kind = Step::Kind::copy;
      step.offset = ranges_[part].start;
      step.length = ranges_[part].length;
    }
    ++step_;
  } else if (part == ranges_.size() && step_ % 2 == 0) {
    buffer_.clear();
    appendClosing(buffer_);
    step.kind = Step::Kind::write;
    step.bytes = buffer_;
    ++step_;
  }
  return step;
}

}  // namespace files

// Byte ranges of a Range request and the framing of multipart/byteranges
// bodies. No I/O here: the caller copies the range bytes itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace files {

/// One selected range: `length` bytes from offset `start`; always at least one byte.
struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

enum class RangeError { none, invalid, noOverlap };

/// "invalid range" or "invalid range: failed to overlap"; empty for none.
std::string_view rangeErrorText(RangeError error);

struct RangeSet {
  std::vector<ByteRange> ranges;  ///< request order, neither sorted nor merged
  RangeError error = RangeError::none;
};

/// Reads a Range value ("bytes=0-9,-5", possibly empty) against a content of
/// `size` bytes.
RangeSet parseRanges(std::string_view text, std::int64_t size);

/// Whether the ranges add up to more than a content of `size` bytes, without
/// overflowing: such a request gets the whole content once rather than its ranges.
bool rangesExceedContent(const std::vector<ByteRange>& ranges, std::int64_t size);

/// "bytes FIRST-LAST/SIZE" for a Content-Range header.
std::string contentRange(const ByteRange& range, std::int64_t size);

inline constexpr std::size_t boundaryRandomBytes = 30;
inline constexpr std::size_t boundaryLength = 2 * boundaryRandomBytes;

/// The multipart boundary: the bytes as 60 lowercase hexadecimal digits.
std::string makeBoundary(const std::array<unsigned char, boundaryRandomBytes>& random);

/// Exact byte count of a multipart body over `ranges` whose parts carry
/// `contentType`, with a boundary of boundaryLength characters.
std::int64_t multipartSize(const std::vector<ByteRange>& ranges, std::string_view contentType,
                           std::int64_t size);

/// Framing of one multipart body, for pulling it step by step: each step is
/// either bytes to write or a range of the content to copy, so memory stays
/// bounded by one part header whatever the ranges.
class MultipartBody {
 public:
  struct Step {
    enum class Kind { write, copy, done };
    Kind kind = Kind::done;
    std::string_view bytes;   ///< for write; valid until the next call of next()
    std::int64_t offset = 0;  ///< for copy
    std::int64_t length = 0;  ///< for copy
  };

  MultipartBody(std::vector<ByteRange> ranges, std::string boundary, std::string contentType,
                std::int64_t size);

  /// Boundary line, Content-Range, Content-Type and the empty line of part `index`.
  std::string partHeader(std::size_t index) const;
  /// CRLF, "--", the boundary, "--", CRLF.
  std::string closing() const;
  /// Byte count of the whole body; equals multipartSize() for a standard boundary.
  std::int64_t size() const;

  /// The next step: part header, part bytes, ..., closing, then done forever.
  Step next();

 private:
  void appendPartHeader(std::string& out, std::size_t index) const;
  void appendClosing(std::string& out) const;

  std::vector<ByteRange> ranges_;
  std::string boundary_;
  std::string contentType_;
  std::int64_t contentSize_;
  std::size_t step_ = 0;  // two steps per part, then the closing
  std::string buffer_;
};

}  // namespace files

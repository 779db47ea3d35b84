// The framing of a request body: a known length or the chunked coding. It
// only decodes; the connection feeds it bytes and discards what it yields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http {

class BodyFraming {
 public:
  /// `declaredLength`: 0 no body, >0 that many bytes, -1 chunked.
  explicit BodyFraming(std::int64_t declaredLength);

  struct Step {
    std::size_t consumed = 0;    ///< input bytes used
    std::size_t data = 0;        ///< body bytes among them
    std::size_t dataOffset = 0;  ///< where those body bytes start in the input
  };
  /// Takes framing and body bytes from `input`, at most `maxData` body bytes.
  Step feed(std::string_view input, std::size_t maxData);

  bool done() const { return state_ == State::done; }
  bool failed() const { return state_ == State::failed; }
  /// Body bytes still expected for a length-framed body; -1 for chunked.
  std::int64_t remaining() const { return chunked_ ? -1 : left_; }

 private:
  enum class State { sizeLine, data, dataEnd, trailer, done, failed };
  bool chunked_;
  State state_;
  std::int64_t left_ = 0;
  void resetLine();

  // Where a chunk-size line is: size [BWS ";" BWS name [BWS "=" BWS value]]... CR LF
  enum class LinePart {
    size,         // in the size digits
    beforeSemi,   // after the digits or a value, spaces seen: only ";" may follow
    extStart,     // after ";": spaces, then the first byte of a name
    name,         // in an extension name
    afterName,    // spaces after a name: "=" or ";" may follow
    valueStart,   // after "=": spaces, then a token or a quoted string
    token,        // in a token value
    quoted,       // in a quoted string
    quotedPair,   // after a backslash in a quoted string
    afterQuoted,  // after the closing quote
    cr,           // after the CR: only LF
  };
  LinePart part_ = LinePart::size;
  bool sizeLineByte(char c);

  std::size_t lineLength_ = 0;  // bytes of the current size line, or of the trailer so far
  bool lineEmpty_ = true;       // the trailer line has nothing yet
  bool lastCr_ = false;         // the trailer line's last byte was a CR
  std::uint64_t chunkSize_ = 0;
  int sizeDigits_ = 0;
  bool inValue_ = false;  // past the colon of a trailer field
  std::size_t nameLength_ = 0;
  bool sawField_ = false;  // a trailer field line came before
  std::size_t trailerLength_ = 0;
  int endBytes_ = 0;  // of the CR LF after chunk data
};

}  // namespace http

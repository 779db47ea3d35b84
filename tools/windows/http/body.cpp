/*
 * Locates the body bytes inside raw connection input, without copying them or reading the socket.
 * The position is kept in the object, so a size line, line end or trailer may be split anywhere
 * between calls. A body of known length is just counted down, while a chunked one cycles through
 * size line, data and line end until a zero size leads to the trailer. The caller drops the
 * consumed bytes and feeds the rest until the body is done or failed, and both of those states are
 * final.
 */
#include "http/body.hpp"

#include <algorithm>

#include "http/headers.hpp"

namespace http {

namespace {

// The count includes the line end: byte 4096 is still accepted, the next one fails the body.
constexpr std::size_t maxLineLength = 4096;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A negative length selects chunked framing. Zero is done at once, so the data state always has
// bytes left to take.
BodyFraming::BodyFraming(std::int64_t declaredLength)
    : chunked_(declaredLength < 0),
      state_(declaredLength < 0 ? State::sizeLine
                                : (declaredLength == 0 ? State::done : State::data)),
      left_(declaredLength < 0 ? 0 : declaredLength) {}

// The trailer's total length and sawField_ are left alone, since they span all of its lines.
void BodyFraming::resetLine() {
  lineLength_ = 0;
  lineEmpty_ = true;
  lastCr_ = false;
  afterSize_ = false;
  inExtension_ = false;
  inValue_ = false;
  nameLength_ = 0;
}

// Offsets are relative to `in`. Given "1\r\na\r\n1\r\nb", the first call reports one byte at
// offset 3 and consumes 9, stopping before "b". Bytes after the body's end stay unconsumed.
BodyFraming::Step BodyFraming::feed(std::string_view in, std::size_t maxData) {
  Step step;
  std::size_t i = 0;
  while (i < in.size() && state_ != State::done && state_ != State::failed) {
    const char c = in[i];
    switch (state_) {
      case State::data: {
        if (step.data > 0 || maxData == 0) {
          // One run of body bytes per call keeps dataOffset meaningful.
          step.consumed = i;
          return step;
        }
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>({static_cast<std::uint64_t>(left_), in.size() - i, maxData}));
        step.dataOffset = i;
        step.data = n;
        i += n;
        left_ -= static_cast<std::int64_t>(n);
        if (left_ == 0) state_ = chunked_ ? State::dataEnd : State::done;
        break;
      }
      case State::sizeLine: {
        ++i;
        if (++lineLength_ > maxLineLength) {
          state_ = State::failed;
          break;
        }
        if (c == '\n') {
          // A line without digits must not pass for size zero, which would end the data.
          if (sizeDigits_ == 0) {
            state_ = State::failed;
            break;
          }
          left_ = static_cast<std::int64_t>(chunkSize_);
          state_ = chunkSize_ == 0 ? State::trailer : State::data;
          resetLine();
          chunkSize_ = 0;
          sizeDigits_ = 0;
          break;
        }
        // A CR belongs only right before the LF.
        if (lastCr_) {
          state_ = State::failed;
        } else if (c == '\r') {
          lastCr_ = true;
        } else if (inExtension_) {
          // Extensions after ";" are ignored.
        } else if (c == ';' && sizeDigits_ > 0) {
          inExtension_ = true;
        } else if ((c == ' ' || c == '\t') && sizeDigits_ > 0) {
          afterSize_ = true;  // whitespace may follow the size, never split it
        } else if (int v = hexValue(c); v >= 0 && !afterSize_) {
          // Keeps the size within a signed 64-bit count: 7FFFFFFFFFFFFFFF passes, but in
          // 8000000000000000 the first 15 digits already set bit 59, which the next shift would
          // move into the sign bit. Leading zeros count as digits.
          if (++sizeDigits_ > 16 || (sizeDigits_ == 16 && chunkSize_ >> 59)) {
            state_ = State::failed;
            break;
          }
          chunkSize_ = chunkSize_ * 16 + static_cast<std::uint64_t>(v);
        } else {
          state_ = State::failed;
        }
        break;
      }
      case State::dataEnd: {
        ++i;
        const char want = endBytes_ == 0 ? '\r' : '\n';
        if (c != want) {
          state_ = State::failed;
          break;
        }
        if (++endBytes_ == 2) {
          endBytes_ = 0;
          state_ = State::sizeLine;
        }
        break;
      }
      case State::trailer: {
        // Trailer field lines, each "name: value", up to an empty line; the
        // whole section is bounded like one line, as nothing reads it.
        ++i;
        if (++trailerLength_ > maxLineLength) {
          state_ = State::failed;
          break;
        }
        if (c == '\n') {
          if (lineEmpty_) {
            state_ = State::done;
          } else if (!inValue_) {
            state_ = State::failed;  // a name without its colon
          } else {
            resetLine();
            sawField_ = true;
          }
          break;
        }
        if (lastCr_) {
          state_ = State::failed;
        } else if (c == '\r') {
          // lineEmpty_ stays true here, so a lone CR LF still ends the section.
          lastCr_ = true;
        } else if (lineEmpty_ && (c == ' ' || c == '\t')) {
          // A folded line continues the value of the field before it.
          if (!sawField_) state_ = State::failed;
          lineEmpty_ = false;
          // A continuation needs no colon of its own.
          inValue_ = true;
        } else if (!inValue_) {
          lineEmpty_ = false;
          if (c == ':' && nameLength_ > 0) {
            inValue_ = true;
          } else if (isTokenChar(c)) {
            ++nameLength_;
          } else {
            state_ = State::failed;
          }
        } else if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) {
          state_ = State::failed;
        }
        break;
      }
      default:
        break;
    }
  }
  step.consumed = i;
  return step;
}

}  // namespace http

#include "http/protocol/body.hpp"

#include <algorithm>

#include "http/protocol/headers.hpp"
#include "text.hpp"

namespace http {

namespace {

constexpr std::size_t maxLineLength = 4096;

bool isSpaceOrTab(char c) {
  return c == ' ' || c == '\t';
}

// Text of a quoted string, escapes aside: tab, space and visible bytes but the
// quote and the backslash, and bytes of 0x80 and above.
bool isQuotedText(char c) {
  const auto b = static_cast<unsigned char>(c);
  return c == '\t' || (b >= 0x20 && b != 0x7F && c != '"' && c != '\\');
}

}  // namespace

BodyFraming::BodyFraming(std::int64_t declaredLength)
    : chunked_(declaredLength < 0),
      state_(declaredLength < 0 ? State::sizeLine
                                : (declaredLength == 0 ? State::done : State::data)),
      left_(declaredLength < 0 ? 0 : declaredLength) {}

void BodyFraming::resetLine() {
  lineLength_ = 0;
  lineEmpty_ = true;
  lastCr_ = false;
  part_ = LinePart::size;
  inValue_ = false;
  nameLength_ = 0;
}

// One byte of a chunk-size line other than its final LF; false when the line
// can no longer be well formed. Extensions are checked, then ignored.
bool BodyFraming::sizeLineByte(char c) {
  if (c == '\r') {
    // The line may end right after the size, a name, or a value.
    const bool canEnd = (part_ == LinePart::size && sizeDigits_ > 0) || part_ == LinePart::name ||
                        part_ == LinePart::token || part_ == LinePart::afterQuoted;
    part_ = LinePart::cr;
    return canEnd;
  }
  switch (part_) {
    case LinePart::size:
      if (const int v = text::hexValue(c); v >= 0) {
        if (++sizeDigits_ > 16 || (sizeDigits_ == 16 && chunkSize_ >> 59)) return false;
        chunkSize_ = chunkSize_ * 16 + static_cast<std::uint64_t>(v);
        return true;
      }
      if (sizeDigits_ == 0) return false;
      [[fallthrough]];
    case LinePart::beforeSemi:
    case LinePart::afterQuoted:
      if (c == ';') {
        part_ = LinePart::extStart;
      } else if (isSpaceOrTab(c)) {
        part_ = LinePart::beforeSemi;
      } else {
        return false;
      }
      return true;
    case LinePart::extStart:
      if (isTokenChar(c)) {
        part_ = LinePart::name;
        return true;
      }
      return isSpaceOrTab(c);
    case LinePart::name:
    case LinePart::afterName:
      if (c == '=') {
        part_ = LinePart::valueStart;
      } else if (c == ';') {
        part_ = LinePart::extStart;
      } else if (isSpaceOrTab(c)) {
        part_ = LinePart::afterName;
      } else {
        return part_ == LinePart::name && isTokenChar(c);
      }
      return true;
    case LinePart::valueStart:
      if (c == '"') {
        part_ = LinePart::quoted;
      } else if (isTokenChar(c)) {
        part_ = LinePart::token;
      } else {
        return isSpaceOrTab(c);
      }
      return true;
    case LinePart::token:
      if (c == ';') {
        part_ = LinePart::extStart;
      } else if (isSpaceOrTab(c)) {
        part_ = LinePart::beforeSemi;
      } else {
        return isTokenChar(c);
      }
      return true;
    case LinePart::quoted:
      if (c == '"') {
        part_ = LinePart::afterQuoted;
      } else if (c == '\\') {
        part_ = LinePart::quotedPair;
      } else {
        return isQuotedText(c);
      }
      return true;
    case LinePart::quotedPair:
      part_ = LinePart::quoted;
      return isQuotedText(c) || c == '"' || c == '\\';
    case LinePart::cr:
      return false;
  }
  return false;
}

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
          // Only CR LF ends the line, and only once it is complete.
          if (part_ != LinePart::cr) {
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
        if (!sizeLineByte(c)) state_ = State::failed;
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
          if (!lastCr_) {
            state_ = State::failed;  // every trailer line ends with CR LF
          } else if (lineEmpty_) {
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
          lastCr_ = true;
        } else if (lineEmpty_ && (c == ' ' || c == '\t')) {
          // A folded line continues the value of the field before it.
          if (!sawField_) state_ = State::failed;
          lineEmpty_ = false;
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

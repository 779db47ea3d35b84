#include "http/body.hpp"

#include <algorithm>

namespace http {

namespace {

constexpr std::size_t maxLineLength = 4096;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

BodyFraming::BodyFraming(std::int64_t declaredLength)
    : chunked_(declaredLength < 0),
      state_(declaredLength < 0 ? State::sizeLine
                                : (declaredLength == 0 ? State::done : State::data)),
      left_(declaredLength < 0 ? 0 : declaredLength) {}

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
          if (sizeDigits_ == 0) {
            state_ = State::failed;
            break;
          }
          left_ = static_cast<std::int64_t>(chunkSize_);
          state_ = chunkSize_ == 0 ? State::trailer : State::data;
          lineLength_ = 0;
          lineEmpty_ = true;
          chunkSize_ = 0;
          sizeDigits_ = 0;
          sizeEnded_ = false;
          lastCr_ = false;
          break;
        }
        if (sizeEnded_) {
          // Extensions after ";" are ignored; only whitespace may stand before it.
          break;
        }
        if (int v = hexValue(c); v >= 0 && !lastCr_) {
          if (++sizeDigits_ > 16 || (sizeDigits_ == 16 && chunkSize_ >> 59)) {
            state_ = State::failed;
            break;
          }
          chunkSize_ = chunkSize_ * 16 + static_cast<std::uint64_t>(v);
        } else if (c == ';') {
          sizeEnded_ = true;
        } else if (c == ' ' || c == '\t' || c == '\r') {
          lastCr_ = c == '\r';
        } else {
          state_ = State::failed;
        }
        if (c != '\r') lastCr_ = false;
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
        ++i;
        if (++lineLength_ > maxLineLength) {
          state_ = State::failed;
          break;
        }
        if (c == '\n') {
          if (lineEmpty_) {
            state_ = State::done;
          } else {
            lineEmpty_ = true;
          }
          break;
        }
        if (!(c == '\r' && lineEmpty_)) lineEmpty_ = false;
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

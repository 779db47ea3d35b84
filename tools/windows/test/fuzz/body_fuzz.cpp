// Request body framing: a length or the chunked coding, fed whole and in
// pieces. Input: a mode byte (even: chunked; odd: a length from the next
// byte), a split seed, the bytes after the head.
#include <algorithm>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "http/protocol/body.hpp"

namespace {

struct Outcome {
  std::string data;
  std::size_t consumed = 0;
  bool done = false, failed = false;
};

// Feeds pieces of the input as a connection would: a buffer that grows by
// each piece and loses what the framing consumed; body bytes are taken in
// runs of at most `maxData`.
Outcome run(std::int64_t declared, std::string_view input, fuzz::Splitter* split,
            std::size_t maxData) {
  http::BodyFraming body(declared);
  Outcome out;
  std::string pending;
  std::size_t at = 0;
  while (!body.done() && !body.failed()) {
    const std::size_t piece = split ? split->next() : input.size();
    if (at == input.size() && pending.empty()) break;
    pending += input.substr(at, piece);
    at += std::min(piece, input.size() - at);
    for (;;) {
      const http::BodyFraming::Step step = body.feed(pending, maxData);
      FUZZ_CHECK(step.consumed <= pending.size());
      FUZZ_CHECK(step.data <= maxData);
      FUZZ_CHECK(step.dataOffset + step.data <= step.consumed);
      out.data.append(pending, step.dataOffset, step.data);
      pending.erase(0, step.consumed);
      out.consumed += step.consumed;
      if (step.consumed == 0 || body.done() || body.failed()) break;
    }
    if (at == input.size()) break;
  }
  out.done = body.done();
  out.failed = body.failed();
  FUZZ_CHECK(!(out.done && out.failed));
  return out;
}

bool isTchar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::uint64_t hexDigit(char c) {
  if (c <= '9') return static_cast<std::uint64_t>(c - '0');
  return static_cast<std::uint64_t>((c | 0x20) - 'a' + 10);
}

// A chunked body read by the grammar alone, written for clarity rather than
// speed: the decoded data when `text` is exactly one whole chunked body.
class ChunkedGrammar {
 public:
  explicit ChunkedGrammar(std::string_view text) : text_(text) {}

  bool read(std::string& data) {
    for (;;) {
      std::uint64_t size = 0;
      const std::size_t digits = pos_;
      while (pos_ < text_.size() && isHex(text_[pos_])) {
        if (size >> 60) return false;
        size = size * 16 + hexDigit(text_[pos_]);
        ++pos_;
      }
      if (pos_ == digits || !extensions() || !crlf()) return false;
      if (size == 0) break;
      if (text_.size() - pos_ < size) return false;
      data.append(text_.substr(pos_, size));
      pos_ += size;
      if (!crlf()) return false;
    }
    bool sawField = false;
    while (!crlf()) {
      // A field line, or a folded continuation of the one before.
      if (sawField && (peek(' ') || peek('\t'))) {
        ++pos_;
      } else {
        const std::size_t name = pos_;
        while (pos_ < text_.size() && isTchar(text_[pos_])) ++pos_;
        if (pos_ == name || !take(':')) return false;
      }
      while (pos_ < text_.size() && fieldByte(text_[pos_])) ++pos_;
      if (!crlf()) return false;
      sawField = true;
    }
    return pos_ == text_.size();
  }

 private:
  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }
  bool crlf() {
    if (text_.substr(pos_, 2) != "\r\n") return false;
    pos_ += 2;
    return true;
  }
  void spaces() {
    while (peek(' ') || peek('\t')) ++pos_;
  }
  bool token() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && isTchar(text_[pos_])) ++pos_;
    return pos_ > start;
  }
  static bool fieldByte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7F);
  }
  bool quotedString() {
    if (!take('"')) return false;
    while (pos_ < text_.size()) {
      const auto b = static_cast<unsigned char>(text_[pos_++]);
      if (b == '"') return true;
      if (b == '\\') {
        if (pos_ == text_.size() || !fieldByte(text_[pos_])) return false;
        ++pos_;
      } else if (!fieldByte(static_cast<char>(b))) {
        return false;
      }
    }
    return false;
  }
  // *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] )
  bool extensions() {
    for (;;) {
      const std::size_t start = pos_;
      spaces();
      if (!take(';')) {
        pos_ = start;
        return true;
      }
      spaces();
      if (!token()) return false;
      const std::size_t afterName = pos_;
      spaces();
      if (take('=')) {
        spaces();
        if (!token() && !quotedString()) return false;
      } else {
        pos_ = afterName;
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::uint8_t mode = input.byte();
  const std::int64_t declared = (mode & 1) ? input.byte() : -1;
  fuzz::Splitter split(input.byte());
  const std::string_view bytes = input.rest();

  const Outcome whole = run(declared, bytes, nullptr, bytes.size() + 1);
  // Splitting the input, or taking body bytes a few at a time, changes nothing.
  const Outcome pieces = run(declared, bytes, &split, 1 + (mode >> 1) % 7);
  FUZZ_CHECK(whole.done == pieces.done && whole.failed == pieces.failed);
  if (whole.done || whole.failed) FUZZ_CHECK(whole.consumed == pieces.consumed);
  if (!whole.failed) FUZZ_CHECK(whole.data == pieces.data);
  FUZZ_CHECK(whole.consumed <= bytes.size() && whole.data.size() <= whole.consumed);

  if (declared >= 0) {
    // A length frames exactly that many bytes, and nothing can fail.
    const auto length = static_cast<std::size_t>(declared);
    FUZZ_CHECK(!whole.failed);
    FUZZ_CHECK(whole.done == (bytes.size() >= length));
    FUZZ_CHECK(whole.data == bytes.substr(0, length));
  } else if (whole.done) {
    // Whatever the framing accepts is a chunked body by the grammar, with the same data.
    std::string grammarData;
    FUZZ_CHECK(ChunkedGrammar(bytes.substr(0, whole.consumed)).read(grammarData));
    FUZZ_CHECK(grammarData == whole.data);
  }
  return 0;
}

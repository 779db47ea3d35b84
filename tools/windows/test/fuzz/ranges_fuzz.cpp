// Range values against a content size, and the multipart framing of what they
// select. Input: a size byte (below 0x80 the size itself; otherwise eight more
// bytes give a size up to 2^60, past any real file), then the Range value.
#include <cstdint>
#include <string>

#include "check.hpp"
#include "files/ranges.hpp"

namespace {

using files::ByteRange;

void checkMultipart(const std::vector<ByteRange>& ranges, std::int64_t size) {
  const std::string type = "text/plain; charset=utf-8";
  const std::int64_t expected = files::multipartSize(ranges, type, size);
  files::MultipartBody body(ranges, std::string(files::boundaryLength, 'b'), type, size);
  FUZZ_CHECK(body.size() == expected);
  std::int64_t total = 0;
  std::size_t copies = 0;
  for (;;) {
    const files::MultipartBody::Step step = body.next();
    if (step.kind == files::MultipartBody::Step::Kind::done) break;
    if (step.kind == files::MultipartBody::Step::Kind::write) {
      total += static_cast<std::int64_t>(step.bytes.size());
      continue;
    }
    FUZZ_CHECK(copies < ranges.size());
    FUZZ_CHECK(step.offset == ranges[copies].start && step.length == ranges[copies].length);
    ++copies;
    total += step.length;
  }
  FUZZ_CHECK(copies == ranges.size());
  FUZZ_CHECK(total == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  std::int64_t contentSize = input.byte();
  if (contentSize >= 0x80) {
    std::uint64_t wide = 0;
    for (int i = 0; i < 8; ++i) wide = wide << 8 | input.byte();
    contentSize = static_cast<std::int64_t>(wide >> 4);
  }
  const std::string_view text = input.rest();

  const files::RangeSet set = files::parseRanges(text, contentSize);
  if (set.error != files::RangeError::none) FUZZ_CHECK(set.ranges.empty());
  if (text.empty()) FUZZ_CHECK(set.error == files::RangeError::none && set.ranges.empty());
  for (const ByteRange& range : set.ranges) {
    // Every selected range lies inside the content and holds a byte.
    FUZZ_CHECK(range.start >= 0 && range.length >= 1);
    FUZZ_CHECK(range.start < contentSize && range.length <= contentSize - range.start);
    const std::string header = files::contentRange(range, contentSize);
    FUZZ_CHECK(header == "bytes " + std::to_string(range.start) + "-" +
                             std::to_string(range.start + range.length - 1) + "/" +
                             std::to_string(contentSize));
  }
  if (set.ranges.size() > 1 && set.ranges.size() <= 64 &&
      !files::rangesExceedContent(set.ranges, contentSize)) {
    checkMultipart(set.ranges, contentSize);
  }
  return 0;
}

// HTTP-dates: any text read as a date, and the written form of any time read
// back. Input: the text; its first eight bytes also give a time to write.
#include <algorithm>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "http/protocol/date.hpp"

namespace {

// The first and last second that four-digit years can write.
constexpr std::int64_t earliest = -62167219200;  // 0000-01-01T00:00:00
constexpr std::int64_t latest = 253402300799;    // 9999-12-31T23:59:59

void checkWritten(std::int64_t seconds) {
  const std::string text = http::formatHttpDate(seconds);
  FUZZ_CHECK(text.size() == http::httpDateLength);
  const std::optional<std::int64_t> back = http::parseHttpDate(text);
  FUZZ_CHECK(back && *back == std::clamp(seconds, earliest, latest));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const std::optional<std::int64_t> seconds = http::parseHttpDate(text)) {
    // Four-digit years, and a leap second at most one past the last one.
    FUZZ_CHECK(*seconds >= earliest && *seconds <= latest + 1);
    checkWritten(*seconds);
  }
  std::uint64_t wide = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(size, 8); ++i) wide = wide << 8 | data[i];
  checkWritten(static_cast<std::int64_t>(wide));
  return 0;
}

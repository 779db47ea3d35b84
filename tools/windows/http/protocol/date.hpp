// HTTP-dates: written in the IMF-fixdate form, read in any of the three forms
// that HTTP allows. Pure calendar arithmetic, so every host gives the same answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

/// Length of an IMF-fixdate such as "Sun, 06 Nov 1994 08:49:37 GMT".
inline constexpr std::size_t httpDateLength = 29;

/// Writes exactly httpDateLength bytes at `out`: the UTC IMF-fixdate of
/// `seconds` since the Unix epoch. Times outside the years 0000 to 9999 are
/// clamped to that range so the text keeps its fixed length.
void writeHttpDate(std::int64_t seconds, char* out);

/// The UTC IMF-fixdate of `seconds` since the Unix epoch.
std::string formatHttpDate(std::int64_t seconds);

/// The same text without a copy: valid on this thread until the next two calls.
std::string_view httpDateView(std::int64_t seconds);

/// Seconds since the Unix epoch of an HTTP-date in IMF-fixdate, RFC 850 or
/// asctime form (tried in that order; the first that reads the whole value
/// wins), or no value when the text is none of them.
std::optional<std::int64_t> parseHttpDate(std::string_view value);

}  // namespace http

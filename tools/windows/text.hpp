// Small text helpers written once for the whole program: ASCII case, trimming,
// hexadecimal digits, percent-escapes and UTF-8. The case helpers touch ASCII
// letters only, whatever the locale, since protocol words and Windows device
// names compare that way.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace text {

constexpr char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

constexpr char upperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c;
}

std::string lowerAsciiCopy(std::string_view s);
bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b);
bool startsWithIgnoreAsciiCase(std::string_view s, std::string_view prefix);

/// Spaces, tabs and line ends, the whitespace of header values.
inline constexpr std::string_view whitespace = " \t\r\n";

/// `s` without the bytes of `set` at either end.
std::string_view trim(std::string_view s, std::string_view set = whitespace);

/// The value of a hexadecimal digit of either case; -1 for any other byte.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline constexpr std::string_view upperHexDigits = "0123456789ABCDEF";
inline constexpr std::string_view lowerHexDigits = "0123456789abcdef";

/// Appends the two hexadecimal digits of `byte`.
void appendHex(std::string& out, char byte, std::string_view digits = upperHexDigits);

/// Appends "%" and the two hexadecimal digits of `byte`.
void appendPercentEscape(std::string& out, char byte, std::string_view digits = upperHexDigits);

/// Every "%XX" decoded; no value when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view s);

/// One character decoded from the front of a UTF-8 text.
struct Utf8Char {
  char32_t value = 0;
  std::size_t length = 0;  ///< bytes it takes; 0 when the front is not valid UTF-8
};

/// Strict decoding: overlong forms, surrogates, values past U+10FFFF and cut
/// sequences are invalid.
Utf8Char decodeUtf8(std::string_view s);

bool isValidUtf8(std::string_view s);

void appendUtf8(std::string& out, char32_t c);

/// UTF-16 code units the text takes once converted; an invalid byte counts as
/// one (it becomes one replacement character).
std::size_t utf16Length(std::string_view utf8);

}  // namespace text

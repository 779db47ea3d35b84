/*
 * Byte-level text helpers that keep no state and hand failure back in the result. ASCII comparison
 * folds one byte at a time, and the percent escapes build on the hexadecimal digits. The UTF-8
 * checks and counts walk a view by calling decodeUtf8 on its front and dropping the bytes it
 * reports, so its strictness governs them both.
 */
#include "text.hpp"

namespace text {

std::string lowerAsciiCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

bool startsWithIgnoreAsciiCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalsIgnoreAsciiCase(s.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view s, std::string_view set) {
  const std::size_t first = s.find_first_not_of(set);
  // Past this check some byte lies outside the set, so the search from the end must succeed too: "
  // ab " gives 1 and 2, hence length 2.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(set) - first + 1);
}

void appendHex(std::string& out, char byte, std::string_view digits) {
  // Where char is signed, a byte such as 0xE9 is negative and would make a bad index without this
  // cast.
  const auto b = static_cast<unsigned char>(byte);
  out += digits[b >> 4];
  out += digits[b & 0xF];
}

void appendPercentEscape(std::string& out, char byte, std::string_view digits) {
  out += '%';
  appendHex(out, byte, digits);
}

// Decodes in one pass, so "%2541" becomes "%41" and is not decoded again.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (s.size() - i < 3) return std::nullopt;
    const int high = hexValue(s[i + 1]);
    const int low = hexValue(s[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// For E2 82 AC the value grows from 0x2 to 0x82 to 0x20AC, with length 3.
Utf8Char decodeUtf8(std::string_view s) {
  if (s.empty()) return {};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t value = 0, minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return {};
  }
  if (s.size() < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // The lead byte alone can't rule these out: E0 80 80 falls below its minimum, and F4 90 80 80
  // yields 0x110000.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {};
  return {value, length};
}

bool isValidUtf8(std::string_view s) {
  while (!s.empty()) {
    const Utf8Char c = decodeUtf8(s);
    if (c.length == 0) return false;
    s.remove_prefix(c.length);
  }
  return true;
}

// Picks the shortest form, with the same boundaries decodeUtf8 uses as minimums.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::size_t utf16Length(std::string_view utf8) {
  std::size_t units = 0;
  while (!utf8.empty()) {
    const Utf8Char c = decodeUtf8(utf8);
    units += c.value >= 0x10000 ? 2 : 1;
    // A zero length must still advance one byte, or the loop would never end.
    utf8.remove_prefix(c.length == 0 ? 1 : c.length);
  }
  return units;
}

}  // namespace text

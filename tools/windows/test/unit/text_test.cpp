// The shared text helpers: ASCII case, trimming, hexadecimal digits,
// percent-escapes and strict UTF-8.
#include "text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace std::string_literals;

// Runs the text helpers over tables of inputs and expected results, with rows chosen at the edges
// where a rule starts or stops applying. The tests share no state and can run in any order. Most
// loops stream the input into the failure message, so a failing row can be found. The UTF-8 test
// also sends each decoded character back through the encoder, which ties the two directions
// together.
TEST(Text, AsciiCaseLeavesOtherBytesAlone) {
  EXPECT_EQ(text::lowerAsciiCopy("Content-TYPE @[`{ \xC3\x89"), "content-type @[`{ \xC3\x89");
  const std::tuple<std::string, std::string, bool> equal[] = {
      {"Keep-Alive", "keep-alive", true},
      {"CHUNKED", "chunked", true},
      {"", "", true},
      {"chunked", "chunked ", false},
      {"@", "`", false},                // one bit apart, but not letters
      {"[", "{", false},                // the same
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII
      {"\xE2\x84\xAA", "k", false},     // the Kelvin sign is no K here
  };
  // Both argument orders are checked, so a comparison that folds only one side fails here.
  for (const auto& [a, b, same] : equal) {
    EXPECT_EQ(text::equalsIgnoreAsciiCase(a, b), same) << a << " / " << b;
    EXPECT_EQ(text::equalsIgnoreAsciiCase(b, a), same) << b << " / " << a;
  }
  EXPECT_TRUE(text::startsWithIgnoreAsciiCase("com1", "COM"));
  EXPECT_TRUE(text::startsWithIgnoreAsciiCase("COM", "com"));
  EXPECT_FALSE(text::startsWithIgnoreAsciiCase("CO", "COM"));
  EXPECT_FALSE(text::startsWithIgnoreAsciiCase("", "C"));
}

TEST(Text, Trim) {
  // The set column is a std::string built from a bare pointer, so text::whitespace must end in a
  // NUL.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {" \t a b \r\n", text::whitespace.data(), "a b"},
      {"   ", text::whitespace.data(), ""},
      {"", text::whitespace.data(), ""},
      {"x", text::whitespace.data(), "x"},
      {"\r\nx\r\n", " \t", "\r\nx\r\n"},  // only the bytes of the set
      {"\t x \t", " \t", "x"},
  };
  for (const auto& [in, set, out] : cases) EXPECT_EQ(text::trim(in, set), out) << in;
}

TEST(Text, HexDigits) {
  const std::string digits = "0123456789abcdefABCDEF";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // Indexes 0 to 15 are their own values; the capitals follow at 16 to 21, so 'A' at 16 gives 16
    // - 6 = 10.
    EXPECT_EQ(text::hexValue(digits[i]), i < 16 ? int(i) : int(i) - 6) << digits[i];
  }
  // These are mostly the neighbours of the digit ranges: '/' and ':' around 0-9, '@' and 'G'
  // around A-F, '`' and 'g' around a-f. \xFF is negative where char is signed, so it must not be
  // used directly as a table index.
  for (char c : "gG/:@`\xFF "s) EXPECT_EQ(text::hexValue(c), -1) << c;

  std::string out;
  text::appendHex(out, '\x00');
  text::appendHex(out, '\xAF', text::lowerHexDigits);
  text::appendPercentEscape(out, '\xC3');
  text::appendPercentEscape(out, '/', text::lowerHexDigits);
  EXPECT_EQ(out, "00af%C3%2f");
}

TEST(Text, PercentDecode) {
  // An empty optional means a malformed escape and differs from a decoded empty string. One bad
  // escape rejects the whole input, even after a good one. The NUL row needs the s suffix, since a
  // plain "\0" would convert to an empty string.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", ""},
      {"plain+text", "plain+text"},  // a plus is no space here
      {"a%20b", "a b"},
      {"%2f%2F", "//"},
      {"%C3%B1", "\xC3\xB1"},
      {"%00", "\0"s},
      {"%25", "%"},
      {"%2525", "%25"},  // decoded once
      {"%", std::nullopt},
      {"a%2", std::nullopt},
      {"%G0", std::nullopt},
      {"%0G", std::nullopt},
      {"ok%2Fthen%", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(text::percentDecode(in), out) << in;
}

TEST(Text, Utf8DecodingIsStrict) {
  struct Case {
    std::string bytes;
    char32_t value;
    std::size_t length;  // 0: invalid
  };
  // The valid rows sit at the ends of the encoded lengths. E2 82 AC gives 0x2000 + 0x80 + 0x2C =
  // 0x20AC, while E0 9F BF would give 0x7FF, which fits in two bytes and is therefore refused.
  const Case cases[] = {
      {"", 0, 0},
      {"A", U'A', 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xC3\xB1x", 0xF1, 2},  // only the first character
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\x80", 0, 0},              // a continuation byte alone
      {"\xC0\x80", 0, 0},          // overlong NUL
      {"\xC1\xBF", 0, 0},          // overlong
      {"\xE0\x9F\xBF", 0, 0},      // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong four-byte form
      {"\xED\xA0\x80", 0, 0},      // a surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xFF", 0, 0},
      {"\xE2\x82", 0, 0},  // cut short
      {"\xE2\x28\xAC", 0, 0},
  };
  for (const Case& c : cases) {
    const text::Utf8Char got = text::decodeUtf8(c.bytes);
    EXPECT_EQ(got.length, c.length) << testing::PrintToString(c.bytes);
    if (c.length != 0) {
      EXPECT_EQ(got.value, c.value) << testing::PrintToString(c.bytes);
      // Cut to the decoded length, because a row may carry further bytes after its first
      // character.
      EXPECT_EQ(text::isValidUtf8(c.bytes.substr(0, c.length)), true);
      std::string encoded;
      text::appendUtf8(encoded, c.value);
      EXPECT_EQ(encoded, c.bytes.substr(0, c.length));
    } else if (!c.bytes.empty()) {
      // Empty input is left out: it decodes with length 0 yet counts as valid text.
      EXPECT_FALSE(text::isValidUtf8(c.bytes)) << testing::PrintToString(c.bytes);
    }
  }
  EXPECT_TRUE(text::isValidUtf8(""));
  EXPECT_FALSE(text::isValidUtf8("ok \xC3\xB1 then \xC3"));
}

TEST(Text, Utf16Length) {
  // The literal after \xFF is split because b would otherwise be read as another hex digit.
  // Invalid bytes count one each, so the cut-short E2 82 gives 2.
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xB1", 1},
      {"\xE2\x82\xAC", 1},
      {"\xF0\x9F\x98\x80", 2},  // a surrogate pair
      {"a\xFF"
       "b",
       3},  // an invalid byte becomes one replacement character
      {"\xE2\x82", 2},
  };
  for (const auto& [in, units] : cases) EXPECT_EQ(text::utf16Length(in), units) << in;
}

}  // namespace

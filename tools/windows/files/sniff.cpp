/*
 * Guesses a media type by trying a fixed table of signatures on the first bytes of a content.
 * sniffContentType cuts the data to sniffLength and makes a second view without leading
 * whitespace; each row's kind selects the matcher and the view it gets. HTML tags and the text
 * test use the trimmed view, while binary formats are matched from the very first byte. The first
 * matching row ends the search, so the broad text test stands last, and content that fails it too
 * gets the general binary type.
 */
#include "files/sniff.hpp"

#include <array>

namespace files {

namespace {

using namespace std::string_view_literals;

// Selects the test for a row and so which fields of Signature count: htmlTag reads only the
// pattern, mp4 and text only the result.
enum class Kind { htmlTag, masked, exact, mp4, text };

struct Signature {
  Kind kind;
  std::string_view pattern;
  // Used by masked rows only. A zero mask byte accepts any data byte, provided the pattern is zero
  // there as well.
  std::string_view mask = {};
  std::string_view result = {};
  bool skipsWhitespace = false;
};

constexpr std::string_view html = "text/html; charset=utf-8";
constexpr std::string_view plainText = "text/plain; charset=utf-8";

// Embedded OpenType: the magic "LP" sits at offset 34, after bytes that vary.
constexpr std::array<char, 36> eotPattern = [] {
  std::array<char, 36> bytes{};
  bytes[34] = 'L';
  bytes[35] = 'P';
  return bytes;
}();
// The 34 leading zeros make matchesMasked ignore those bytes, but the data must still be at least
// 36 bytes long.
constexpr std::array<char, 36> eotMask = [] {
  std::array<char, 36> bytes{};
  bytes[34] = '\xFF';
  bytes[35] = '\xFF';
  return bytes;
}();

// Order matters: the first row that matches decides.
constexpr std::array<Signature, 51> signatures = {{
    {Kind::htmlTag, "<!DOCTYPE HTML"},
    {Kind::htmlTag, "<HTML"},
    {Kind::htmlTag, "<HEAD"},
    {Kind::htmlTag, "<SCRIPT"},
    {Kind::htmlTag, "<IFRAME"},
    {Kind::htmlTag, "<H1"},
    {Kind::htmlTag, "<DIV"},
    {Kind::htmlTag, "<FONT"},
    {Kind::htmlTag, "<TABLE"},
    {Kind::htmlTag, "<A"},
    {Kind::htmlTag, "<STYLE"},
    {Kind::htmlTag, "<TITLE"},
    {Kind::htmlTag, "<B"},
    {Kind::htmlTag, "<BODY"},
    {Kind::htmlTag, "<BR"},
    {Kind::htmlTag, "<P"},
    {Kind::htmlTag, "<!--"},
    {Kind::masked, "<?xml", "\xFF\xFF\xFF\xFF\xFF", "text/xml; charset=utf-8", true},
    {Kind::exact, "%PDF-", {}, "application/pdf"},
    {Kind::exact, "%!PS-Adobe-", {}, "application/postscript"},
    {Kind::masked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {Kind::masked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {Kind::masked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, plainText},
    {Kind::exact, "\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {Kind::exact, "\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {Kind::exact, "BM", {}, "image/bmp"},
    {Kind::exact, "GIF87a", {}, "image/gif"},
    {Kind::exact, "GIF89a", {}, "image/gif"},
    {Kind::masked, "RIFF\0\0\0\0WEBPVP"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {Kind::exact, "\x89PNG\x0D\x0A\x1A\x0A", {}, "image/png"},
    {Kind::exact, "\xFF\xD8\xFF", {}, "image/jpeg"},
    {Kind::masked, "FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/aiff"},
    {Kind::masked, "ID3", "\xFF\xFF\xFF", "audio/mpeg"},
    {Kind::masked, "OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF", "application/ogg"},
    {Kind::masked, "MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "audio/midi"},
    {Kind::masked, "RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "video/avi"},
    {Kind::masked, "RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"},
    {Kind::mp4, {}, {}, "video/mp4"},
    {Kind::exact, "\x1A\x45\xDF\xA3", {}, "video/webm"},
    {Kind::masked,
     {eotPattern.data(), eotPattern.size()},
     {eotMask.data(), eotMask.size()},
     "application/vnd.ms-fontobject"},
    {Kind::exact, "\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {Kind::exact, "OTTO", {}, "font/otf"},
    {Kind::exact, "ttcf", {}, "font/collection"},
    {Kind::exact, "wOFF", {}, "font/woff"},
    {Kind::exact, "wOF2", {}, "font/woff2"},
    {Kind::exact, "\x1F\x8B\x08", {}, "application/x-gzip"},
    {Kind::exact, "PK\x03\x04", {}, "application/zip"},
    {Kind::exact, "Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    {Kind::exact, "Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
    {Kind::exact, "\0asm"sv, {}, "application/wasm"},
    {Kind::text, {}, {}, plainText},
}};

// matchesMasked indexes the mask by the pattern's length, so a shorter mask would be read past its
// end. A literal written without sv stops at its first NUL, a slip this check turns into a build
// error when the lengths then differ.
constexpr bool masksFitPatterns() {
  for (const Signature& row : signatures) {
    if (row.kind == Kind::masked && row.mask.size() != row.pattern.size()) return false;
  }
  return true;
}
static_assert(masksFitPatterns());

constexpr bool isWhitespace(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// Plain char may be signed; as unsigned, 0xFF is 255 and not -1 in comparisons, masks and shifts.
constexpr unsigned char byteAt(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]);
}

bool matchesHtmlTag(std::string_view pattern, std::string_view trimmed) {
  // One byte more than the pattern is needed, for the one that ends the tag: "<B" alone is no
  // match.
  if (trimmed.size() <= pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    unsigned char b = byteAt(trimmed, i);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48); '<', '!' and digits are compared as they
    // are.
    if (pattern[i] >= 'A' && pattern[i] <= 'Z') b &= 0xDF;  // either case of a letter
    if (b != byteAt(pattern, i)) return false;
  }
  // The end check keeps short tags from claiming longer ones: "<br>" fails the "<B" row at 'r' and
  // goes on to match "<BR".
  const char after = trimmed[pattern.size()];
  return after == ' ' || after == '>';
}

bool matchesMasked(const Signature& row, std::string_view data) {
  if (data.size() < row.pattern.size()) return false;
  for (std::size_t i = 0; i < row.pattern.size(); ++i) {
    // In the RIFF rows the four size bytes are masked to 0 and equal the pattern's zeros, so files
    // of any size match.
    if ((byteAt(data, i) & byteAt(row.mask, i)) != byteAt(row.pattern, i)) return false;
  }
  return true;
}

// An ISO media file whose first box is "ftyp" and names an mp4 brand.
bool matchesMp4(std::string_view data) {
  // The least that holds the box size, "ftyp" and the first brand, four bytes each.
  if (data.size() < 12) return false;
  // Big-endian: 00 00 00 18 gives 24. Each byte is widened before its shift, so a high first byte
  // cannot overflow an int.
  const std::size_t boxSize = std::size_t{byteAt(data, 0)} << 24 |
                              std::size_t{byteAt(data, 1)} << 16 |
                              std::size_t{byteAt(data, 2)} << 8 | std::size_t{byteAt(data, 3)};
  // Keeps the brand loop inside the data, so the whole box must lie within the sniffed bytes. A
  // box of 24 has brands checked at 8, 16 and 20; a box of 0 has none and fails.
  if (boxSize > data.size() || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Offset 12 holds the minor version, not a brand.
  for (std::size_t offset = 8; offset < boxSize; offset += 4) {
    if (offset == 12) continue;
    // Three characters are compared, so "mp41" and "mp42" both count.
    if (data.substr(offset, 3) == "mp4") return true;
  }
  return false;
}

bool isText(std::string_view trimmed) {
  for (char c : trimmed) {
    const auto b = static_cast<unsigned char>(c);
    // Refuses control bytes except tab, line feed, form feed, carriage return and escape (0x1B).
    // Bytes from 0x80 up pass, so UTF-8 text does too, and an empty view is text.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string_view sniffContentType(std::string_view data) {
  data = data.substr(0, sniffLength);
  std::size_t skipped = 0;
  while (skipped < data.size() && isWhitespace(byteAt(data, skipped))) ++skipped;
  // Content that is empty or all whitespace leaves nothing here and ends as plain text.
  const std::string_view trimmed = data.substr(skipped);

  for (const Signature& row : signatures) {
    switch (row.kind) {
      case Kind::htmlTag:
        if (matchesHtmlTag(row.pattern, trimmed)) return html;
        break;
      case Kind::masked:
        if (matchesMasked(row, row.skipsWhitespace ? trimmed : data)) return row.result;
        break;
      case Kind::exact:
        // substr stops at the end of the data, so content shorter than the pattern compares
        // unequal.
        if (data.substr(0, row.pattern.size()) == row.pattern) return row.result;
        break;
      case Kind::mp4:
        if (matchesMp4(data)) return row.result;
        break;
      case Kind::text:
        if (isText(trimmed)) return row.result;
        break;
    }
  }
  return "application/octet-stream";
}

}  // namespace files

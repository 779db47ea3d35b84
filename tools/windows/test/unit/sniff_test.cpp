// Sniffing the content type from the first bytes of a content.
#include "files/sniff.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;

constexpr const char* html = "text/html; charset=utf-8";
constexpr const char* text = "text/plain; charset=utf-8";
constexpr const char* binary = "application/octet-stream";

struct Case {
  std::string data;
  const char* type;
};

void expectSniffed(const Case& c) {
  constexpr std::string_view hex = "0123456789ABCDEF";
  std::string shown;
  for (unsigned char b : c.data.substr(0, 40)) {
    if (b >= 0x20 && b < 0x7F) {
      shown += static_cast<char>(b);
    } else {
      shown += "\\x";
      shown += hex[b >> 4];
      shown += hex[b & 0x0F];
    }
  }
  EXPECT_EQ(files::sniffContentType(c.data), c.type) << '"' << shown << '"';
}

TEST(Sniff, HtmlTagsAfterWhitespace) {
  const Case cases[] = {
      {"", text},
      {" \t\n\x0C\r", text},
      {"  \n<!doctype html>", html},
      {"<!DOCTYPE HTML>", html},
      {"<!DOCTYPE\tHTML>", text},  // the space in the pattern is exact
      {"<html>", html},            // ">" ends the tag
      {"<html", text},             // a byte must follow the pattern
      {"<htmlx", text},
      {"<br/>", text},
      {"<BR>", html},
      {"<b class=x>", html},
      {"<p>", html},
      {"<p", text},
      {"<h1>", html},
      {"<H1 >", html},
      {"<Script>alert(1)</Script>", html},
      {"<!-- comment -->", html},
      {"<!--x-->", text},
      {"\xEF\xBB\xBF<html>", text},  // the byte-order mark wins over the tag
  };
  for (const Case& c : cases) expectSniffed(c);
}

TEST(Sniff, SignaturesInTableOrder) {
  const std::string zeros34(34, '\0');
  const Case cases[] = {
      {"\r\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"<?XML version=\"1.0\"?>", text},  // compared exactly
      {"%PDF-1.7\n", "application/pdf"},
      {"\n%PDF-1.7", text},  // exact rows do not skip whitespace
      {"\n%PDF-1.7\n\x01", binary},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
      {"\xFE\xFF", text},  // the byte-order-mark rows need four bytes
      {"\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhello", text},
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"BM\x36\x00\x0C\x00"s, "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\x00\x00\x00WEBPVX8 "s, binary},
      {"\x89PNG\r\n\x1A\n\x00"s, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"FORM\x00\x00\x10\x00"
       "AIFF"s,
       "audio/aiff"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"OggS\x01\x02"s, binary},
      {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"RIFF\x10\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"\x1A\x45\xDF\xA3\x01", "video/webm"},
      {zeros34 + "LP", "application/vnd.ms-fontobject"},
      {zeros34 + "L", binary},
      {"\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
      {"OTTO\x00\x10"s, "font/otf"},
      {"ttcf\x00\x01"s, "font/collection"},
      {"wOFF\x00\x01"s, "font/woff"},
      {"wOF2\x00\x01"s, "font/woff2"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
  };
  for (const Case& c : cases) expectSniffed(c);
}

TEST(Sniff, Mp4NeedsAnFtypBoxWithinTheData) {
  const std::string brands =
      "\x00\x00\x00\x18"
      "ftypmp42\x00\x00\x00\x00"
      "isomavc1"s;
  const Case cases[] = {
      {brands, "video/mp4"},
      // The brand may sit in the compatible list, but not at offset 12.
      {"\x00\x00\x00\x18"
       "ftypisom\x00\x00\x02\x00"
       "avc1mp41"s,
       "video/mp4"},
      {"\x00\x00\x00\x10"
       "ftypisommp41"s,
       binary},
      {brands.substr(0, 20), binary},  // box larger than the data
      {"\x00\x00\x00\x16"
       "ftypmp42\x00\x00\x00\x00"
       "isom\x00\x00"s,
       binary},  // not a multiple of 4
      {"\x00\x00\x00\x18"
       "ftyqmp42\x00\x00\x00\x00"
       "isomavc1"s,
       binary},
      {"\x00\x00\x00\x0C"
       "ftypmp4"s,
       binary},  // too short
  };
  for (const Case& c : cases) expectSniffed(c);

  // A box that declares more than the 512 examined bytes is not recognised,
  // however long the content really is.
  std::string big =
      "\x00\x00\x03\x00"
      "ftypmp42"s;
  big.resize(0x300, '\0');
  expectSniffed({big, binary});
}

TEST(Sniff, TextTestLooksAtTheFirst512BytesOnly) {
  const Case cases[] = {
      {std::string(511, 'a') + '\0', binary},
      {std::string(512, 'a') + '\0', text},
      {"plain\x1B[1mbold\x7F\x80\xFF", text},  // ESC, DEL and high bytes are text
      {"tab\tform\x0C"
       "feed",
       text},
      {"vertical\x0Btab", binary},
      {"unit\x1Fseparator", binary},
      {"\x1C"
       "file separator",
       binary},
      {"\x0E", binary},
  };
  for (const Case& c : cases) expectSniffed(c);
}

}  // namespace

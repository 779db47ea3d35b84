// The extension table with injected registrations, and the media-type
// reading and writing behind its charset rule.
#include "files/mime.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

using files::ContentTypeRegistrations;

// Builds extension tables from registrations given in the test and asks them for types by file
// name, so no answer depends on the host's own settings. A lookup tries the exact spelling of the
// extension first and a lower-case folding second, and most table tests turn on which of the two
// answers. The last two tests go below the table: one covers how a registered value is checked and
// stored, the other how a media type is parsed and written back. The constant is the built-in
// answer for style sheets, charset included.
constexpr std::string_view css = "text/css; charset=utf-8";

TEST(ExtensionTable, BuiltInRowsByName) {
  // The lower-case function is left empty here, and "app.CSS" must still find its row: ASCII keys
  // fold without it.
  const files::ExtensionTable table = files::buildExtensionTable({{".gz", "application/gzip"}}, {});
  // "app.cs" and "app.csss" lie one byte to either side of a built-in key, so a match on a prefix
  // alone would show up here.
  const std::pair<const char*, std::string_view> cases[] = {
      {"app.css", css},
      {"app.CSS", css},  // no exact row, then the folded one
      {"a/b/data.Json", "application/json"},
      {"archive.tar.gz", "application/gzip"},  // the last dot only
      {"lib.mjs", "text/javascript; charset=utf-8"},
      {"icon.svg", "image/svg+xml"},
      {"page.HTM", "text/html; charset=utf-8"},
      {".css", css},
      {"README", ""},
      {"dir.d/file", ""},
      {"dir.d\\file", ""},
      {"name.", ""},
      {"", ""},
      {"app.cs", ""},
      {"app.csss", ""},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(table.typeForName(name), type) << name;
  EXPECT_EQ(table.typeForExtension(""), "");
  EXPECT_EQ(table.typeForExtension(".WEBP"), "image/webp");
}

TEST(ExtensionTable, RegistrationsReplaceBuiltInRows) {
  struct Case {
    ContentTypeRegistrations registrations;
    const char* name;
    std::string_view type;
  };
  // Each row builds its own table. An exact key and the folded spelling are answered separately:
  // with .xy = a and then .Xy = b, "f.XY" has no exact row and gets b, the last one that folds to
  // .xy. In the opposite order it gets a. An entry whose value does not parse leaves an earlier
  // registration or built-in row in place, as the empty values for .x and .css show.
  const Case cases[] = {
      // Plain-text JavaScript from the host is ignored, under the exact key only.
      {{{".js", "text/plain"}}, "app.js", "text/javascript; charset=utf-8"},
      {{{".js", "text/plain; charset=utf-8"}}, "app.JS", "text/javascript; charset=utf-8"},
      {{{".js", "text/javascript"}}, "app.js", "text/javascript; charset=utf-8"},
      {{{".js", "application/x-javascript"}}, "app.js", "application/x-javascript"},
      {{{".JS", "text/plain"}}, "app.Js", "text/plain; charset=utf-8"},
      {{{".JS", "text/plain"}}, "app.js", "text/javascript; charset=utf-8"},
      {{{".txt", "text/plain"}}, "notes.txt", "text/plain; charset=utf-8"},
      {{{".ico", "image/x-icon"}}, "favicon.ICO", "image/x-icon"},
      {{{".css", "text/x-css"}}, "app.css", "text/x-css; charset=utf-8"},
      {{{".bin", "Application/Octet-Stream"}}, "a.bin", "Application/Octet-Stream"},
      // Later registrations win; values that do not parse register nothing.
      {{{".x", "image/a"}, {".x", "image/b"}}, "f.x", "image/b"},
      {{{".x", "image/a"}, {".x", ""}}, "f.x", "image/a"},
      {{{".x", "text/"}}, "f.x", ""},
      {{{".css", ""}}, "app.css", css},
      // A key in lower case keeps its own type against a later key that folds
      // to it; any other spelling gets the type of the last of them.
      {{{".x", "image/a"}, {".X", "image/b"}}, "f.x", "image/a"},
      {{{".x", "image/a"}, {".X", "image/b"}}, "f.X", "image/b"},
      {{{".X", "image/b"}, {".x", "image/a"}}, "f.X", "image/b"},
      {{{".X", "image/b"}, {".x", "image/a"}}, "f.x", "image/a"},
      {{{".Xy", "image/b"}, {".xy", "image/a"}}, "f.XY", "image/a"},
      {{{".xy", "image/a"}, {".Xy", "image/b"}}, "f.XY", "image/b"},
      // Keys must begin with "." and hold more than it.
      {{{".", "image/dot"}}, "name.", ""},
      {{{"", "image/none"}}, "", ""},
      {{{"png", "image/x-png"}}, "a.png", "image/png"},
  };
  for (const Case& c : cases) {
    const files::ExtensionTable table = files::buildExtensionTable(c.registrations, {});
    // The failure message reads front(), so every case needs at least one registration.
    EXPECT_EQ(table.typeForName(c.name), c.type)
        << c.name << " with " << c.registrations.front().first << " = "
        << c.registrations.front().second;
  }
  // A lookup by name cannot show that a key without its dot was refused, since "a.png" finds the
  // built-in row either way. Asking for the bare key does.
  const files::ExtensionTable noDot = files::buildExtensionTable({{"png", "image/x-png"}}, {});
  EXPECT_EQ(noDot.typeForExtension("png"), "");
}

// The expected size is a guess: too small, missing or right, the table
// grows as it fills and answers the same.
TEST(ExtensionTable, AnswersAlikeWhateverSizeWasExpected) {
  ContentTypeRegistrations registrations;
  // The keys wrap at 2500, so .e0 to .e499 are registered twice and the later type must win: .e7
  // gets type/t7 at i = 7 and type/t2507 at i = 2507.
  for (int i = 0; i < 3000; ++i) {
    registrations.emplace_back(".e" + std::to_string(i % 2500), "type/t" + std::to_string(i));
  }
  registrations.emplace_back(".CSS", "text/x-upper");
  // The source hands over the registrations in their own order, which matters because later ones
  // win. It holds the vector by reference, so the vector must outlive each build that uses it.
  const files::RegistrationSource source = [&](const files::RegistrationVisitor& each) {
    for (const auto& [key, value] : registrations) each(key, value);
  };
  const files::ExtensionTable exact = files::buildExtensionTable(registrations, {});
  // The source yields 3001 registrations. The guesses are none at all, far too few, and one number
  // far too high beside one far too low.
  for (const files::ExpectedRegistrations expected :
       {files::ExpectedRegistrations{}, files::ExpectedRegistrations{10, 10},
        files::ExpectedRegistrations{100000, 1}}) {
    const files::ExtensionTable table = files::buildExtensionTable(source, {}, expected);
    // The loop runs past the last key, .e2499, so the final hundred names have to miss in both
    // tables.
    for (int i = 0; i < 2600; ++i) {
      const std::string name = "f.e" + std::to_string(i);
      ASSERT_EQ(table.typeForName(name), exact.typeForName(name)) << name;
    }
    EXPECT_EQ(table.typeForName("f.e7"), "type/t2507");
    EXPECT_EQ(table.typeForName("a.CSS"), "text/x-upper; charset=utf-8");
    EXPECT_EQ(table.typeForName("a.css"), css);
    EXPECT_EQ(table.typeForName("a.png"), "image/png");
  }
}

// Keys and types of any length come back whole, beside short ones.
TEST(ExtensionTable, KeepsLongKeysAndTypesWhole) {
  ContentTypeRegistrations registrations;
  // The lengths sit on both sides of 2^7 and 2^14, with one far beyond. The dot adds a byte to
  // each key, so 127 letters make a key of 128 bytes.
  for (const std::size_t length : {126u, 127u, 128u, 300u, 16383u, 16384u, 70000u}) {
    registrations.emplace_back("." + std::string(length, 'k'),
                               "image/" + std::string(length, 't'));
    // This key has the same length as the one before it and folds to it, so only an exact
    // comparison of the bytes tells the two apart.
    registrations.emplace_back("." + std::string(length, 'K'), "image/upper");
    registrations.emplace_back(".s" + std::to_string(length), "image/s");
  }
  const files::ExtensionTable table = files::buildExtensionTable(registrations, {});
  // The lookups start once everything is registered, so an early entry damaged by later growth
  // would be noticed.
  for (const std::size_t length : {126u, 127u, 128u, 300u, 16383u, 16384u, 70000u}) {
    EXPECT_EQ(table.typeForName("f." + std::string(length, 'k')),
              "image/" + std::string(length, 't'))
        << length;
    EXPECT_EQ(table.typeForName("f." + std::string(length, 'K')), "image/upper") << length;
    EXPECT_EQ(table.typeForName("f.s" + std::to_string(length)), "image/s") << length;
    // One byte more than a stored key must miss. For 126 this asks for a key as long as the stored
    // one of 127 letters, different only in its last byte.
    EXPECT_EQ(table.typeForName("f." + std::string(length, 'k') + "x"), "") << length;
  }
}

TEST(ExtensionTable, ExactKeysComeBeforeFoldedOnes) {
  // The registration answers its own spelling and the folded one, while the built-in .jpg row
  // keeps the exact lower-case spelling.
  const files::ExtensionTable table = files::buildExtensionTable({{".JPG", "image/x-upper"}}, {});
  EXPECT_EQ(table.typeForName("photo.JPG"), "image/x-upper");
  EXPECT_EQ(table.typeForName("photo.Jpg"), "image/x-upper");
  EXPECT_EQ(table.typeForName("photo.jpg"), "image/jpeg");
}

TEST(ExtensionTable, FoldsNonAsciiKeysWithTheInjectedLowerCase) {
  // Enough Unicode for the test: A-Z and "Ä" (C3 84) to "ä" (C3 A4).
  int calls = 0;
  // The counter is captured by reference and has to outlive every use of this function.
  const files::LowerCase lower = [&calls](std::string_view text) {
    ++calls;
    std::string out(text);
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + 32);
      // Both letters take two bytes and share the first, so changing the second is enough and the
      // length stays the same.
      if (out.compare(i, 2, "\xC3\x84") == 0) out[i + 1] = '\xA4';
    }
    return out;
  };
  const files::ExtensionTable table = files::buildExtensionTable({{".\xC3\x84"
                                                                   "BC",
                                                                   "image/x-a"},
                                                                  {".Tiff", "image/tiff"}},
                                                                 lower);
  EXPECT_EQ(table.typeForName("x.\xC3\x84"
                              "BC"),
            "image/x-a");
  EXPECT_EQ(table.typeForName("x.\xC3\xA4"
                              "bc"),
            "image/x-a");
  // This mixed spelling was never registered, so it can only be found by folding the two bytes of
  // the letter as well.
  EXPECT_EQ(table.typeForName("x.\xC3\x84"
                              "bc"),
            "image/x-a");
  // The key differs from a stored one only in its last letter and must miss after folding too.
  EXPECT_EQ(table.typeForName("x.\xC3\xA4"
                              "bd"),
            "");
  // The count is taken after the build and the non-ASCII lookups. How many calls those needed is
  // left open; the ASCII lookups below must add none, even for an extension that is long and
  // unknown.
  const int nonAscii = calls;
  EXPECT_EQ(table.typeForName("x.TIFF"), "image/tiff");
  EXPECT_EQ(table.typeForName("x.PNG"), "image/png");
  EXPECT_EQ(table.typeForName("x.AVeryLongExtensionThatDoesNotFitAnyShortBuffer"), "");
  EXPECT_EQ(calls, nonAscii) << "ASCII keys fold without the Unicode lower case";
}

TEST(MediaType, CharsetRuleAndExactStorage) {
  // A value that gets a charset is written anew: names in lower case, parameters sorted, quotes
  // only where needed. So Zeta and ALPHA come out as alpha, charset, zeta. An empty quoted charset
  // counts as none and is replaced. The control byte in q cannot stand in a quoted string, so that
  // parameter takes the percent-encoded form. No value at all means that nothing would be
  // registered.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"text/plain", "text/plain; charset=utf-8"},
      {"text/html;charset=UTF-8", "text/html;charset=UTF-8"},  // has a charset: kept as read
      {"text/plain; charset=\"\"", "text/plain; charset=utf-8"},
      {"text/plain; format=flowed", "text/plain; charset=utf-8; format=flowed"},
      {"text/plain;Zeta=1;ALPHA=\"a b\"", "text/plain; alpha=\"a b\"; charset=utf-8; zeta=1"},
      {"text/plain; x=\"a\\\"b\\\\c\"", "text/plain; charset=utf-8; x=\"a\\\"b\\\\c\""},
      {"text/plain; title*=utf-8''caf%C3%A9", "text/plain; charset=utf-8; title*=utf-8''caf%C3%A9"},
      {"text/plain; q=\"a\x01*\"", "text/plain; charset=utf-8; q*=utf-8''a%01%2A"},
      {"text/x-Foo", "text/x-foo; charset=utf-8"},
      {"Text/Plain", "Text/Plain"},  // only the exact bytes "text/" trigger the rule
      {"image/x-icon", "image/x-icon"},
      {" image/png ", " image/png "},
      {"", std::nullopt},
      {"text/", std::nullopt},
      {"text/plain; charset=", std::nullopt},
      {"text/x; *=utf-8''a", "text/x; charset=utf-8"},  // a nameless piece stores nothing
  };
  for (const auto& [value, stored] : cases) {
    EXPECT_EQ(files::registeredContentType(value), stored) << value;
  }
}

TEST(MediaType, ReadsRfc2045WithRfc2231Continuations) {
  // Numbered pieces are joined in order, and those whose name ends in a star are percent-decoded
  // first: "This is even more ", "***fun*** " and "isn't it!" make one title. An extended value
  // that cannot be decoded loses only its own parameter, while a syntax error or a repeated name
  // rejects the whole value. Names are compared in lower case, which makes a and A the same.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"text/plain", "text/plain"},
      {" TEXT/Plain ; CHARSET=UTF-8 ", "text/plain; charset=UTF-8"},
      {"image", "image"},  // a type without a subtype still reads
      {"text/plain;", "text/plain"},
      {"message/external-body; url*0=\"ftp://\"; url*1=\"a.b/c\"",
       "message/external-body; url=\"ftp://a.b/c\""},
      {"application/x-stuff; title*=us-ascii'en-us'This%20is%20%2A%2A%2Afun%2A%2A%2A",
       "application/x-stuff; title=\"This is ***fun***\""},
      {"application/x-stuff; title*0*=us-ascii'en'This%20is%20even%20more%20; "
       "title*1*=%2A%2A%2Afun%2A%2A%2A%20; title*2=\"isn't it!\"",
       "application/x-stuff; title=\"This is even more ***fun*** isn't it!\""},
      {"a/b; t*0=x; t*2=z", "a/b; t=x"},  // the pieces stop at the first gap
      {"a/b; t*=iso-8859-1''x", "a/b"},   // a charset that would need converting
      {"a/b; t*=utf-8''%G1", "a/b"},
      {"a/b; t*=utf-8''%4", "a/b"},
      {"a/b; t*=utf-8''%C3%A9", "a/b; t*=utf-8''%C3%A9"},
      {"a/b; *=utf-8''x; *0=y; *1*=z", "a/b"},  // pieces without a name are dropped
      {"", std::nullopt},
      {"/plain", std::nullopt},
      {"text/", std::nullopt},
      {"text/pl@in", std::nullopt},
      {"text/plain extra", std::nullopt},
      {"text/plain; a", std::nullopt},
      {"text/plain; a=", std::nullopt},
      {"text/plain; a=b c", std::nullopt},
      {"text/plain; a=1; A=2", std::nullopt},  // the same name twice
      {"text/plain; a=\"open", std::nullopt},
      {"text/plain;; a=1", std::nullopt},
  };
  for (const auto& [value, formatted] : cases) {
    const std::optional<files::MediaType> parsed = files::parseMediaType(value);
    // Formatting runs only on a successful parse; a failed one stays empty and must match an empty
    // expectation.
    EXPECT_EQ(parsed ? std::optional(files::formatMediaType(*parsed)) : std::nullopt, formatted)
        << value;
  }
}

}  // namespace

// The directory listing body: order, label escaping and link escaping.
#include "files/listing.hpp"

#include <gtest/gtest.h>

namespace {

// Compares listing bodies and single links, byte for byte, with literal text. Each expected body
// starts with this prefix and ends with the closing pre line, so a change to the fixed markup
// fails every body test. The link table needs no page around it.
const std::string head =
    "<!doctype html>\n"
    "<meta name=\"viewport\" content=\"width=device-width\">\n"
    "<pre>\n";

TEST(Listing, EmptyDirectoryIsFourLines) {
  EXPECT_EQ(files::listingBody({}), head + "</pre>\n");
}

// The entries go in unsorted. Zeta comes first because Z is byte 5A and a is 61, and ab precedes
// alpha at the second byte.
TEST(Listing, SortedBytewiseWithDirectoriesMarked) {
  const std::vector<host::DirectoryEntry> entries = {
      {"alpha", false}, {"caf\xC3\xA9", false}, {"Zeta", true}, {"a", true}, {"ab", false}};
  EXPECT_EQ(files::listingBody(entries), head +
                                             "<a href=\"Zeta/\">Zeta/</a>\n"
                                             "<a href=\"a/\">a/</a>\n"
                                             "<a href=\"ab\">ab</a>\n"
                                             "<a href=\"alpha\">alpha</a>\n"
                                             "<a href=\"caf%C3%A9\">caf\xC3\xA9</a>\n"
                                             "</pre>\n");
}

// One name is escaped by two rules: an apostrophe is percent-escaped in the link but a character
// reference in the label, and an ampersand stays bare only in the link.
TEST(Listing, LabelsAreHtmlEscapedAndLinksPathEscaped) {
  EXPECT_EQ(files::listingBody({{"it's & more.txt", false}}),
            head + "<a href=\"it%27s%20&%20more.txt\">it&#39;s &amp; more.txt</a>\n</pre>\n");
  EXPECT_EQ(files::listingBody({{"<b>\"q\"", true}}),
            head + "<a href=\"%3Cb%3E%22q%22/\">&lt;b&gt;&#34;q&#34;/</a>\n</pre>\n");
}

TEST(Listing, Links) {
  struct Case {
    const char* name;
    bool isDirectory;
    const char* link;
  };
  // Without "./" a browser would read "c:x/" as a URL with the scheme "c".
  const Case cases[] = {
      {"a-b_c.d~$&+,:;=@", false, "./a-b_c.d~$&+,:;=@"},  // all kept; the colon needs "./"
      {"c:x", true, "./c:x/"},
      {"x?#%\t", false, "x%3F%23%25%09"},
      {"caf\xC3\xA9", false, "caf%C3%A9"},
      {"100%", true, "100%25/"},
      {"AZaz09", false, "AZaz09"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(files::listingLink(c.name, c.isDirectory), c.link) << c.name;
}

}  // namespace

/*
 * Checks how header names are normalised and how the two containers, Headers and RequestHeaders,
 * store and find fields by them. Small helpers copy what a container returns into plain vectors,
 * so that content and order are compared in one step. The Headers tests build a set by single
 * calls or from a whole list and read it back by name or by iteration. The RequestHeaders tests
 * put the same question by two lookup paths while the set changes, so the order of their
 * statements matters.
 */
#include "http/protocol/headers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using http::Headers;

// Copies the values into owned strings, which gives a type that can be compared with a literal
// list and outlives later changes to the set.
std::vector<std::string> valuesOf(const Headers& h, std::string_view name) {
  std::vector<std::string> out;
  for (const std::string& v : h.values(name)) out.push_back(v);
  return out;
}

// Keeps the order of iteration and the names as stored, so a comparison also checks sorting and
// canonical spelling.
std::vector<std::pair<std::string, std::string>> fieldsOf(const Headers& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Headers::Field& f : h) out.emplace_back(f.name, f.value);
  return out;
}

TEST(CanonicalHeaderName, UpperCasesFirstAndAfterDashLowerCasesTheRest) {
  // Only a dash starts a new word: "x_y.z" becomes "X_y.z". A digit takes the place of the first
  // letter, so "1st-name" gives "1st-Name" and not "1St-Name".
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"content-type", "Content-Type"},
      {"ETAG", "Etag"},
      {"x-FORWARDED-for", "X-Forwarded-For"},
      {"a--b", "A--B"},
      {"-x-", "-X-"},
      {"1st-name", "1st-Name"},
      {"x_y.z", "X_y.z"},
      {"", ""},
      // A character outside the token set keeps the whole name as given.
      {"foo bar", "foo bar"},
      {"content-type:", "content-type:"},
      {"na\xC3\xAFve-name", "na\xC3\xAFve-name"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(http::canonicalHeaderName(in), want) << in;
}

TEST(IsToken, AcceptsOnlyNonEmptyRunsOfTokenCharacters) {
  EXPECT_TRUE(http::isToken("GET"));
  EXPECT_TRUE(http::isToken("!#$%&'*+-.^_`|~09azAZ"));
  // Besides separators, the list has the edges of the character range: DEL (0x7F) and a byte above
  // ASCII (0x80), which is negative where char is signed and could go wrong as a table index.
  for (std::string_view bad : {"", "a b", "a:b", "a\tb", "(x)", "a/b", "x\x7F", "\x80", "\"q\""}) {
    EXPECT_FALSE(http::isToken(bad)) << bad;
  }
}

TEST(Headers, NamesInAnyCaseReachTheSameFieldAndValuesKeepArrivalOrder) {
  Headers h;
  h.add("accept", "a");
  h.add("ACCEPT", "b");
  h.add("Accept", "c");
  EXPECT_TRUE(h.has("aCCEPT"));
  EXPECT_EQ(h.get("accept"), "a");
  EXPECT_EQ(valuesOf(h, "Accept"), (std::vector<std::string>{"a", "b", "c"}));
  // The first field was added as "accept", so the stored name is the canonical one and not the
  // spelling that arrived first.
  EXPECT_EQ(fieldsOf(h).front().first, "Accept");

  // Replaces all three values by one, whatever the spelling used.
  h.set("accept", "only");
  EXPECT_EQ(valuesOf(h, "Accept"), (std::vector<std::string>{"only"}));
  h.remove("ACCEPT");
  EXPECT_FALSE(h.has("Accept"));
  // A missing name reads as an empty string, the same as a field with an empty value, so has is
  // needed to tell the two apart.
  EXPECT_EQ(h.get("Accept"), "");
  EXPECT_TRUE(h.values("Accept").empty());
  EXPECT_TRUE(h.empty());
}

TEST(Headers, OperationsOnOneNameLeaveTheOthersAlone) {
  Headers h;
  h.add("b", "1");
  h.add("a", "2");
  h.add("c", "3");
  h.add("b", "4");
  // Both values of b, added before and after other names, give way to the single "5". The later
  // add of a "6" must then land behind the "2".
  h.set("B", "5");
  h.add("a", "6");
  h.remove("c");
  h.remove("missing");
  EXPECT_EQ(fieldsOf(h),
            (std::vector<std::pair<std::string, std::string>>{{"A", "2"}, {"A", "6"}, {"B", "5"}}));
}

TEST(Headers, IteratesInByteOrderOfCanonicalNames) {
  Headers h;
  // "X-A" is a prefix of "X-A-B" and sorts before it, and the dash sorts before letters, so
  // "X-A-B" comes before "X-B".
  for (std::string_view name : {"x-b", "lower case", "x-a", "Etag", "x-A-b", "ACCEPT"})
    h.add(name, "v");
  std::vector<std::string> names;
  for (const Headers::Field& f : h) names.push_back(f.name);
  // A name that is not a token keeps its lower case, so it sorts after upper case.
  EXPECT_EQ(names,
            (std::vector<std::string>{"Accept", "Etag", "X-A", "X-A-B", "X-B", "lower case"}));
  EXPECT_TRUE(h.has("lower case"));
  EXPECT_FALSE(h.has("Lower Case"));
  // Names that are not tokens are matched byte for byte, since they have no canonical form in
  // which two spellings could meet.
  h.add("Odd name", "v");
  EXPECT_TRUE(h.has("Odd name"));
  EXPECT_FALSE(h.has("odd name"));

  // Names written in the code, set in the order a response sets them; several
  // share their first letter.
  Headers r;
  r.set("Last-Modified", "1");
  r.set("Content-Type", "2");
  r.set("Accept-Ranges", "3");
  r.set("Content-Length", "4");
  r.set("Cache-Control", "5");
  r.set("Content-Range", "6");
  r.set("X-Content-Type-Options", "7");
  r.set("Etag", "8");
  // The ninth call brings no ninth field: the value 2 is gone and 9 stands in its sorted place.
  r.set("Content-Type", "9");  // replaces
  std::vector<std::string> got;
  for (const Headers::Field& f : r) got.push_back(f.name + "=" + f.value);
  EXPECT_EQ(got, (std::vector<std::string>{"Accept-Ranges=3", "Cache-Control=5", "Content-Length=4",
                                           "Content-Range=6", "Content-Type=9", "Etag=8",
                                           "Last-Modified=1", "X-Content-Type-Options=7"}));
}

TEST(Headers, BuiltFromArrivalOrderKeepsEachNamesOrder) {
  // Small and large sets take different sorting paths.
  for (int count : {5, 100}) {
    std::vector<Headers::Field> fields;
    for (int i = 0; i < count; ++i) {
      // The three names take turns, so equal names are never neighbours and sorting has to bring
      // them together. For a count of 5, "x-one" gets 0 and 3, "A-TWO" gets 1 and 4, and "three"
      // gets 2. A sort that is not stable could mix up the values of one name.
      fields.push_back({i % 3 == 0 ? "x-one" : i % 3 == 1 ? "A-TWO" : "three", std::to_string(i)});
    }
    const Headers h(std::move(fields));
    // Compared with count because fields has been moved from and its size can no longer be relied
    // on.
    EXPECT_EQ(h.size(), static_cast<std::size_t>(count));
    std::vector<std::string> want[3];
    for (int i = 0; i < count; ++i) want[i % 3].push_back(std::to_string(i));
    EXPECT_EQ(valuesOf(h, "X-One"), want[0]) << count;
    EXPECT_EQ(valuesOf(h, "a-two"), want[1]) << count;
    EXPECT_EQ(valuesOf(h, "Three"), want[2]) << count;
    // The names were given in mixed case, yet "A-Two" comes first, so they are sorted by canonical
    // form.
    EXPECT_EQ(h.begin()->name, "A-Two");
  }
}

}  // namespace

namespace {

using http::RequestHeaders;

// The values are views here, so they are copied into strings before the set can change under them.
std::vector<std::string> valuesOf(const RequestHeaders& h, http::HeaderName name) {
  std::vector<std::string> out;
  for (std::string_view v : h.values(name)) out.emplace_back(v);
  return out;
}

// Each name asked for in the code's own spelling (found through its slot, or
// by a scan) and in another spelling made at run time (always a scan).
void expectValues(const RequestHeaders& h, std::string_view runtimeName,
                  const std::vector<std::string>& want) {
  EXPECT_EQ(valuesOf(h, runtimeName), want) << runtimeName;
  // The three lookups must agree: has is true exactly when there are values, and get returns the
  // first of them or an empty string.
  EXPECT_EQ(h.has(runtimeName), !want.empty()) << runtimeName;
  EXPECT_EQ(h.get(runtimeName), want.empty() ? "" : want.front()) << runtimeName;
}

}  // namespace

TEST(RequestHeaders, SlottedAndScannedLookupsAgreeThroughChanges) {
  using Pair = std::pair<std::string_view, std::string_view>;
  RequestHeaders h;
  // Content-Length comes twice and X-A in two spellings, with other fields between them, so a
  // lookup that stops at the first match or expects neighbours would fail.
  for (const auto& [name, value] :
       {Pair{"content-length", "3"}, Pair{"RANGE", "bytes=0-1"}, Pair{"X-A", "x1"},
        Pair{"connection", "close"}, Pair{"X-a", "x2"}, Pair{"Content-Length", "3"}}) {
    h.add(name, value);
  }
  EXPECT_EQ(valuesOf(h, "Content-Length"), (std::vector<std::string>{"3", "3"}));
  expectValues(h, "CONTENT-length", {"3", "3"});
  EXPECT_EQ(h.get("Range"), "bytes=0-1");
  expectValues(h, "range", {"bytes=0-1"});
  EXPECT_EQ(valuesOf(h, "X-A"), (std::vector<std::string>{"x1", "x2"}));
  EXPECT_EQ(h.get("Connection"), "close");
  EXPECT_FALSE(h.has("If-Range"));
  expectValues(h, "if-range", {});

  // The slots follow the fields as they are removed and replaced.
  h.set("Content-Length", "3");
  EXPECT_EQ(valuesOf(h, "Content-Length"), (std::vector<std::string>{"3"}));
  h.remove("Range");
  EXPECT_FALSE(h.has("Range"));
  expectValues(h, "RANGE", {});
  EXPECT_EQ(h.get("Connection"), "close");
  expectValues(h, "connection", {"close"});
  // Takes out both spellings of X-A. Of the six fields added, set has merged two into one and
  // Range is gone, so two of the remaining four are left: Content-Length and Connection.
  h.remove("x-a");
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(h.get("Connection"), "close");
  // This name was looked up above while it was absent, so the earlier miss must not stick once the
  // field is added.
  h.set("If-Range", "\"e\"");
  EXPECT_EQ(h.get("If-Range"), "\"e\"");
}

TEST(RequestHeaders, MadeFromAHeaderSetOrCopiedHoldTheirOwnText) {
  RequestHeaders copy;
  {
    Headers made;
    made.add("if-none-match", "\"a\"");
    made.add("X-Long-Name-Of-A-Field", std::string(40, 'v'));
    made.add("If-None-Match", "\"b\"");
    const RequestHeaders from(made);
    // Emptied before the first read, so views that still pointed into the source's strings would
    // show up here.
    made.clear();
    EXPECT_EQ(valuesOf(from, "If-None-Match"), (std::vector<std::string>{"\"a\"", "\"b\""}));
    EXPECT_EQ(from.get("x-long-name-of-a-field"), std::string(40, 'v'));
    copy = from;
  }
  // The set copied from is gone with its text.
  const RequestHeaders moved = std::move(copy);
  // By now the text has gone through a conversion, a copy and a move, and both earlier owners are
  // destroyed or moved from. The views must point into storage that belongs to this last set.
  EXPECT_EQ(valuesOf(moved, "If-None-Match"), (std::vector<std::string>{"\"a\"", "\"b\""}));
  EXPECT_EQ(moved.get("X-Long-Name-Of-A-Field"), std::string(40, 'v'));
}

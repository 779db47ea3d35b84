// The router in front of the two routes, and the local redirect of file
// lookup, driven through a real response writer with recording handlers.
#include "routes.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "files/redirect.hpp"
#include "http/protocol/request.hpp"
#include "http/protocol/response.hpp"

namespace {

// Builds the head from its two parts, so `fields` must end each line with CRLF itself: the blank
// line that closes the head is appended straight after it.
http::Request parse(const std::string& requestLine, const std::string& fields = "Host: x\r\n") {
  const std::string head = requestLine + "\r\n" + fields + "\r\n";
  http::HeadResult r = http::parseRequestHead(head);
  // A failed parse is recorded with the request line and the run goes on, since the fatal form of
  // the check can't be used in a function that returns a value.
  EXPECT_EQ(r.status, http::HeadResult::Status::complete) << requestLine;
  // The head's text goes with this call; the request keeps a copy.
  r.request.keepBytes();
  // The move has to be spelled out: a member of a local is not moved from implicitly on return.
  return std::move(r.request);
}

// `handler` keeps its initial "router" unless one of the recording handlers overwrites it, so a
// redirect or an error shows up as the router's own answer.
struct Reply {
  std::string handler = "router";  // which code answered
  std::string wire;                // header section (Date blanked) and body
};

// Ends the response before reading it, so that a handler that wrote nothing still yields a whole
// 200 with its length of 0.
std::string wire(http::ResponseWriter& w) {
  w.finish();
  std::string out = w.headerBytes();
  for (const auto& s : w.outgoing().segments) out += s.bytes;
  // The Date line changes with the clock. It is removed whole, CRLF included, so expected texts
  // carry no Date line; stopping at `\r` keeps the match within that line.
  return std::regex_replace(out, std::regex("Date: [^\r]*\r\n"), "");
}

// Runs one request through the router with handlers that only note their name and the target they
// were given. They write nothing, so a handled request leaves the writer's default reply,
// `empty200`.
Reply dispatch(const std::string& requestLine) {
  http::Request request = parse(requestLine);
  http::ResponseWriter w(http::RequestFacts::of(request));
  Reply reply;
  const routes::Handlers handlers{
      [&](http::ResponseWriter&, http::Request& r) {
        // The target is noted as the handler sees it, escapes and query included, which shows that
        // matching on a decoded path does not rewrite the request.
        reply.handler = "favicon " + std::string(r.target);
      },
      [&](http::ResponseWriter&, http::Request& r) {
        reply.handler = "root " + std::string(r.target);
      },
  };
  routes::dispatch(w, request, handlers);
  reply.wire = wire(w);
  return reply;
}

const std::string empty200 = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// A 301 as the router sends it: the handler's fields in name order, then the
// length the framing adds (none for HEAD), then the body.
std::string moved(const std::string& location, bool typed, const std::string& body,
                  bool head = false) {
  // The length counts the body's bytes: for `link("/b/")` that is 9 + 3 + 26 = 38, the two closing
  // line feeds included. An untyped reply with an empty body still states a length of 0.
  return "HTTP/1.1 301 Moved Permanently\r\n" +
         std::string(typed ? "Content-Type: text/html; charset=utf-8\r\n" : "") +
         "Location: " + location + "\r\n" +
         (head ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") + "\r\n" + body;
}

// `href` goes in as it is, so a caller must pass it with its markup already escaped, as the row
// with `&lt;` does.
std::string link(const std::string& href) {
  return "<a href=\"" + href + "\">Moved Permanently</a>.\n\n";
}

TEST(Routes, Table) {
  struct Case {
    const char* request;
    std::string handler;
    std::string wire;
  };
  // Matching uses the decoded path, whole and case-sensitive: `/favicon%2Eico` reaches the favicon
  // handler, while `/favicon%2Fico` becomes two elements and goes to root. Cleaning looks at the
  // path as sent, so `/%2e%2e/x` is not redirected but `/a/../b/` is.
  const Case cases[] = {
      {"GET / HTTP/1.1", "root /", empty200},
      {"GET /?x=1 HTTP/1.1", "root /?x=1", empty200},
      {"GET /index.html HTTP/1.1", "root /index.html", empty200},
      {"GET /favicon.ico HTTP/1.1", "favicon /favicon.ico", empty200},
      {"POST /favicon.ico HTTP/1.1", "favicon /favicon.ico", empty200},
      {"GET /favicon%2Eico HTTP/1.1", "favicon /favicon%2Eico", empty200},
      {"GET /favicon.ico/ HTTP/1.1", "root /favicon.ico/", empty200},
      {"GET /FAVICON.ICO HTTP/1.1", "root /FAVICON.ICO", empty200},
      {"GET /x/favicon.ico HTTP/1.1", "root /x/favicon.ico", empty200},
      {"GET /favicon%2Fico HTTP/1.1", "root /favicon%2Fico", empty200},
      {"GET /%2e%2e/x HTTP/1.1", "root /%2e%2e/x", empty200},
      // The client's own escapes stay opaque when another byte needs escaping.
      {"GET /a%2Fb//x| HTTP/1.1", "router", moved("/a%2Fb/x%7C", true, link("/a%2Fb/x%7C"))},
      {"GET /\xC3\xA9%2F//x HTTP/1.1", "router", moved("/%C3%A9%2F/x", true, link("/%C3%A9%2F/x"))},
      {"GET /%2e%2e/hundred\\ HTTP/1.1", "root /%2e%2e/hundred\\", empty200},
      {"GET /a%2F..%2Fb/c| HTTP/1.1", "root /a%2F..%2Fb/c|", empty200},
      {"GET /css//app.css?v=2 HTTP/1.1", "router",
       moved("/css/app.css?v=2", true, link("/css/app.css?v=2"))},
      {"GET /a/../b/ HTTP/1.1", "router", moved("/b/", true, link("/b/"))},
      {"GET /a/./ HTTP/1.1", "router", moved("/a/", true, link("/a/"))},
      {"GET /./ HTTP/1.1", "router", moved("/", true, link("/"))},
      {"GET /my%20dir//page.html HTTP/1.1", "router",
       moved("/my%20dir/page.html", true, link("/my%20dir/page.html"))},
      {"HEAD /x//y HTTP/1.1", "router", moved("/x/y", true, "", true)},
      {"POST /x//y HTTP/1.1", "router", moved("/x/y", false, "")},
      {"DELETE /x/./y HTTP/1.1", "router", moved("/x/y", false, "")},
      // Bytes >= 128 of a query are escaped in Location only; the body escapes markup.
      {"GET //a?q=<\xC3\xA9>&b='x' HTTP/1.1", "router",
       moved("/a?q=<%c3%a9>&b='x'", true, link("/a?q=&lt;\xC3\xA9&gt;&amp;b=&#39;x&#39;"))},
      {"GET * HTTP/1.1", "router",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"GET * HTTP/1.0", "router", "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n"},
      {"CONNECT example.com:443 HTTP/1.1", "router", moved("/", false, "")},
      // A CONNECT path is matched as sent, never cleaned.
      {"CONNECT /favicon.ico HTTP/1.1", "favicon /favicon.ico", empty200},
      {"CONNECT //x/../y HTTP/1.1", "root //x/../y", empty200},
  };
  for (const Case& c : cases) {
    const Reply got = dispatch(c.request);
    // Both handlers leave the same bytes on the wire, so only this check tells the favicon route
    // from root.
    EXPECT_EQ(got.handler, c.handler) << c.request;
    EXPECT_EQ(got.wire, c.wire) << c.request;
  }
}

TEST(Routes, CleanRequestPath) {
  // A missing leading slash is added and a trailing one is kept, but a final dot element leaves
  // none: `/x/.` gives `/x`, `/x/./` gives `/x/`. Percent escapes are plain text here, so `%2e%2e`
  // does not climb.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},           {"/", "/"},       {"a/b", "/a/b"}, {"//", "/"},
      {"/a//b/", "/a/b/"}, {"/a/..", "/"},   {"/a/../", "/"}, {"/a/%2e%2e/", "/a/%2e%2e/"},
      {"/x/.", "/x"},      {"/x/./", "/x/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(routes::cleanRequestPath(in), out) << in;
}

TEST(LocalRedirect, EscapesTheTargetAsListingLinksAndAddsTheQuery) {
  struct Case {
    const char* request;
    const char* target;
    const char* location;
  };
  // The target is an unescaped relative path, so `#` and `%` must be escaped or they would change
  // the link's meaning. The query is added as sent (`%41` stays) and an empty one drops its `?`.
  // `a:b/` gains `./` because a colon in the first element would read as a URL scheme.
  const Case cases[] = {
      {"GET /docs?v=1 HTTP/1.1", "docs/", "docs/?v=1"},
      {"GET /docs? HTTP/1.1", "docs/", "docs/"},
      {"HEAD /docs HTTP/1.1", "docs/", "docs/"},
      {"GET /docs/C%23 HTTP/1.1", "C#/", "C%23/"},
      {"GET /100%25 HTTP/1.1", "100%/", "100%25/"},
      {"GET /a%20b HTTP/1.1", "a b/", "a%20b/"},
      {"GET /%C3%B1 HTTP/1.1", "\xC3\xB1/", "%C3%B1/"},
      {"GET /f%231.txt/ HTTP/1.1", "../f#1.txt", "../f%231.txt"},
      {"GET /index.html HTTP/1.1", "./", "./"},
      {"GET /a:b?q=%41 HTTP/1.1", "a:b/", "./a:b/?q=%41"},
  };
  for (const Case& c : cases) {
    const http::Request request = parse(c.request);
    http::ResponseWriter w(http::RequestFacts::of(request));
    // A value set beforehand shows that the redirect replaces Location: the expected text has just
    // one such line.
    w.header().set("Location", "earlier");
    files::localRedirect(w, request, c.target);
    // Unlike the router's redirect of a GET, this one has no body and no content type, so the
    // length is 0, and HEAD states none.
    const std::string length = request.method == "HEAD" ? "" : "Content-Length: 0\r\n";
    EXPECT_EQ(wire(w), "HTTP/1.1 301 Moved Permanently\r\nLocation: " + std::string(c.location) +
                           "\r\n" + length + "\r\n")
        << c.request;
  }
}

}  // namespace

// The program doing its whole job on the wire: pages, files, ranges, redirects,
// listings, the router's own answers, and no way out of the project folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <regex>

#include "harness.hpp"

namespace {

// A status of 0 means the text held no complete reply head, so a status check on a failed exchange
// fails with a plain mismatch instead of an exception.
struct Reply {
  int status = 0;
  // Names compare in exact case. Reading with [] adds an empty entry for an absent field, so tests
  // that care about presence use count() and the others see "".
  std::map<std::string, std::string> fields;  // first value of each name
  std::string head, body;
};

// Splits at the first blank line. The head keeps its closing CRLF pair and the body is taken as it
// came, so chunked framing would still be in it.
Reply parse(const std::string& raw) {
  Reply r;
  const std::size_t end = raw.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 characters, the least that lets the three digits at offset 9 be read.
  if (raw.size() < 12 || end == std::string::npos) return r;
  r.head = raw.substr(0, end + 4);
  r.body = raw.substr(end + 4);
  r.status = std::stoi(raw.substr(9, 3));
  std::size_t at = raw.find("\r\n") + 2;
  // The last field's line break is the start of the blank line, so after it `at` is end + 2 and
  // the loop stops. A head without fields starts out at that same position and skips the loop.
  while (at < end) {
    const std::size_t eol = raw.find("\r\n", at);
    const std::string line = raw.substr(at, eol - at);
    const std::size_t colon = line.find(": ");
    // emplace leaves an existing entry alone, which is what keeps the first value of a repeated
    // name.
    r.fields.emplace(line.substr(0, colon), line.substr(colon + 2));
    at = eol + 2;
  }
  return r;
}

// Exactly 100 bytes (62 + 32 + 6), so range positions and lengths can be read as plain numbers.
// The first 62 characters are all different, so a slice taken from the wrong offset there shows
// up.
const std::string hundred =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuv"
    "wxyzAB";

// The tree behind the Files suite. Many names are chosen for their spelling: some need URL or HTML
// escaping, "index.html" is also used as a folder, "COM0" only resembles a device name, and
// "noext" has to be typed by its content. The listing tests compare whole bodies, so a file added
// under list/ or idx/ changes what they expect.
std::map<std::string, std::string> projectFiles() {
  auto files = wire::Fixture::defaultFiles();
  files["docs/index.html"] = "<p>docs</p>\n";
  files["docs/guide.txt"] = "guide\n";
  files["a/page.html"] = "<p>page</p>\n";
  files["a/b.txt"] = "b\n";
  files["list/Zeta"] = "z";
  files["list/alpha"] = "a";
  files["list/it's & more.txt"] = "m";
  files["list/sub/x"] = "x";
  files["list/odd:name"] = "o";
  files["idx/index.html/inner.txt"] = "i";
  files["data/hundred.css"] = hundred;
  files["data/noext"] = "<!DOCTYPE html><p>sniffed</p>";
  files["COM0"] = "c";
  files["docs/C#/index.html"] = "C sharp\n";
  files["100%/index.html"] = "percent\n";
  files["a b/index.html"] = "space\n";
  files["\xC3\xB1/index.html"] = "enye\n";
  files["semi;colon/index.html"] = "semicolon\n";
  files["f#1.txt"] = "hash\n";
  return files;
}

class Files : public wire::ServedSuite {
 protected:
  static void SetUpTestSuite() {
    auto project = std::make_unique<wire::Fixture>(projectFiles());
    // The map can only name files, so a folder with nothing in it has to be made by hand.
    std::filesystem::create_directories(project->root() / "empty");
    // The bait for RefusedNamesAndNoWayOut: a file that really exists outside the root, so a 404
    // there is not just due to a missing file.
    project->writeOutside("secret.txt", "outside the project");
    serve(std::move(project));
  }
  // Sends the target exactly as given, with no escaping, so a test can use raw bytes, "*" or a
  // bare "|". Each line in `extra` must bring its own CRLF. Connection: close lets the end of the
  // connection mark the end of the reply.
  static Reply get(const std::string& target, const std::string& extra = "",
                   const std::string& method = "GET") {
    return parse(wire::exchange(port, method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + extra +
                                          "Connection: close\r\n\r\n"));
  }
};

TEST_F(Files, PagesAndFiles) {
  Reply app = get("/");
  EXPECT_EQ(app.status, 200);
  EXPECT_EQ(app.body, wire::Fixture::defaultFiles()["public/index.html"]);
  EXPECT_EQ(app.fields["Content-Type"], "text/html; charset=utf-8");
  // The query plays no part in choosing the page, and an escaped dot in the path below is decoded
  // before the name is matched.
  EXPECT_EQ(get("/?x=1").body, app.body);
  EXPECT_EQ(get("/favicon.ico").body, wire::Fixture::defaultFiles()["public/assets/favicon.ico"]);
  EXPECT_EQ(get("/favicon%2Eico").status, 200);
  EXPECT_EQ(get("/favicon.ico", "", "POST").status, 200);

  Reply css = get("/data/hundred.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.fields["Content-Type"], "text/css; charset=utf-8");
  EXPECT_EQ(css.fields["Accept-Ranges"], "bytes");
  EXPECT_EQ(css.fields["Content-Length"], "100");
  EXPECT_EQ(css.body, hundred);
  EXPECT_TRUE(css.fields.count("Last-Modified"));
  EXPECT_EQ(get("/data/noext").fields["Content-Type"], "text/html; charset=utf-8");
  EXPECT_EQ(get("/docs/").body, "<p>docs</p>\n");
  // Served as an ordinary file, while /com1 is refused in RefusedNamesAndNoWayOut: the digit 0
  // does not make a device name.
  EXPECT_EQ(get("/COM0").body, "c");
}

TEST_F(Files, ConditionalsAndRanges) {
  const std::string lastModified = get("/data/hundred.css").fields["Last-Modified"];
  // Sends the server's own timestamp back, so the test does not depend on when the fixture was
  // written.
  EXPECT_EQ(get("/data/hundred.css", "If-Modified-Since: " + lastModified + "\r\n").status, 304);
  // "*" matches any existing file. For GET that would mean 304, but for other methods the failed
  // condition is 412, hence the POST.
  EXPECT_EQ(get("/data/hundred.css", "If-None-Match: *\r\n", "POST").status, 412);
  // A suffix range counts from the end: the last 10 of 100 bytes are 90 to 99.
  Reply one = get("/data/hundred.css", "Range: bytes=-10\r\n");
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.fields["Content-Range"], "bytes 90-99/100");
  EXPECT_EQ(one.body, hundred.substr(90));
  Reply two = get("/data/hundred.css", "Range: bytes=0-9,20-29\r\n");
  EXPECT_EQ(two.status, 206);
  const std::string type = two.fields["Content-Type"];
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
  // The boundary is the server's choice, so it is read from the header and then expected in all
  // three delimiter lines of the body.
  const std::string boundary = type.substr(type.find('=') + 1);
  // The parts, their headers and the delimiters take 182 bytes without the boundary, which appears
  // three times: 182 + 3 * 60 = 362. A boundary of another length would change this number.
  EXPECT_EQ(two.fields["Content-Length"], "362");  // 366 less the shorter type
  EXPECT_EQ(
      two.body,
      "--" + boundary +
          "\r\nContent-Range: bytes 0-9/100\r\nContent-Type: text/css; charset=utf-8\r\n\r\n" +
          hundred.substr(0, 10) + "\r\n--" + boundary +
          "\r\nContent-Range: bytes 20-29/100\r\nContent-Type: text/css; charset=utf-8\r\n\r\n" +
          hundred.substr(20, 10) + "\r\n--" + boundary + "--\r\n");
  Reply none = get("/data/hundred.css", "Range: bytes=100-\r\n");
  EXPECT_EQ(none.status, 416);
  EXPECT_EQ(none.fields["Content-Range"], "bytes */100");
  EXPECT_EQ(none.body, "invalid range: failed to overlap\n");
  Reply zero = get("/data/hundred.css", "Range: bytes=-0\r\n");
  EXPECT_EQ(zero.status, 416);
  EXPECT_EQ(zero.fields["Content-Range"], "bytes */100");
}

TEST_F(Files, RedirectsAndErrors) {
  // Two kinds of redirect meet here. Those for index.html, a missing slash or a surplus slash are
  // relative to the last path element; those that clean up "//", "." or ".." give an absolute
  // path. Both keep the query. /missing/index.html is redirected although no such file exists, so
  // the name alone decides it. In cleaned paths "%2F" stays escaped, while "|" and raw UTF-8 bytes
  // become escaped.
  const std::tuple<std::string, int, std::string> cases[] = {
      {"/index.html", 301, "./"},
      {"/docs/index.html", 301, "./"},
      {"/missing/index.html", 301, "./"},
      {"/docs", 301, "docs/"},
      {"/docs?v=1", 301, "docs/?v=1"},
      {"/a/page.html/", 301, "../page.html"},
      {"/css//app.css?v=2", 301, "/css/app.css?v=2"},
      {"/a/../b/", 301, "/b/"},
      {"/a/./", 301, "/a/"},
      {"/my%20dir//page.html", 301, "/my%20dir/page.html"},
      {"/a%2Fb//x|", 301, "/a%2Fb/x%7C"},
      {"/\xC3\xA9%2F//x", 301, "/%C3%A9%2F/x"},
      {"/a/b.txt/c", 404, ""},
      {"/missing.txt", 404, ""},
      {"/FAVICON.ICO/", 404, ""},
  };
  for (const auto& [target, status, location] : cases) {
    Reply r = get(target);
    EXPECT_EQ(r.status, status) << target;
    if (status == 301) {
      EXPECT_EQ(r.fields["Location"], location) << target;
    } else {
      EXPECT_EQ(r.body, "404 page not found\n") << target;
    }
  }
  // Escaped slashes keep "a%2F..%2Fb" one element, so nothing is redirected;
  // Windows refuses "|" in a name, which no other system does.
  EXPECT_EQ(get("/a%2F..%2Fb/c|").status, wire::launcher().wine ? 500 : 404);
  // The body depends on the method: GET gets a short HTML link, HEAD the same type without a body,
  // and POST no Content-Type at all.
  Reply redirect = get("/css//app.css?v=2");
  EXPECT_EQ(redirect.fields["Content-Type"], "text/html; charset=utf-8");
  EXPECT_EQ(redirect.body, "<a href=\"/css/app.css?v=2\">Moved Permanently</a>.\n\n");
  Reply head = get("/x//y", "", "HEAD");
  EXPECT_EQ(head.fields["Content-Type"], "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");
  Reply post = get("/x//y", "", "POST");
  EXPECT_EQ(post.status, 301);
  EXPECT_EQ(post.fields.count("Content-Type"), 0u);
  Reply star = get("*");
  EXPECT_EQ(star.status, 400);
  EXPECT_EQ(star.fields["Connection"], "close");
  EXPECT_EQ(star.body, "");
  // CONNECT names a host and port instead of a path, and the empty path is cleaned to "/". This
  // request does not ask for the connection to be closed, so the exchange gets a short time limit
  // of its own.
  Reply connect = parse(
      wire::exchange(port, "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
                     std::chrono::milliseconds(700)));
  EXPECT_EQ(connect.status, 301);
  EXPECT_EQ(connect.fields["Location"], "/");
}

// Resolves a relative Location against the request target, as a browser does
// for the forms the local redirect sends.
std::string follow(const std::string& target, std::string location) {
  // The query goes first because a slash inside it would be mistaken for the end of the folder
  // part.
  std::string path = target.substr(0, target.find('?'));
  path.erase(path.rfind('/') + 1);
  // For "/f%231.txt/" and "../f%231.txt" the folder is "/f%231.txt/"; "../" removes its last slash
  // and then the name, leaving "/", and the result is "/f%231.txt". The location must not climb
  // above the root, because pop_back needs a character to remove.
  while (true) {
    if (location.rfind("./", 0) == 0) {
      location.erase(0, 2);
    } else if (location.rfind("../", 0) == 0) {
      location.erase(0, 3);
      path.pop_back();
      path.erase(path.rfind('/') + 1);
    } else {
      return path + location;
    }
  }
}

// Checks the Location text and then requests what it leads to. An unescaped "#" would start a
// fragment and a bare "%" would be decoded again, so a wrongly escaped redirect would miss the
// page.
TEST_F(Files, LocalRedirectsReachFoldersWhoseNamesNeedEscaping) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"/docs/C%23", "C%23/", "C sharp\n"},          {"/100%25", "100%25/", "percent\n"},
      {"/a%20b?v=1", "a%20b/?v=1", "space\n"},       {"/%C3%B1", "%C3%B1/", "enye\n"},
      {"/semi;colon", "semi;colon/", "semicolon\n"}, {"/f%231.txt/", "../f%231.txt", "hash\n"},
      {"/docs/C%23/index.html", "./", "C sharp\n"},
  };
  for (const auto& [target, location, page] : cases) {
    Reply r = get(target);
    EXPECT_EQ(r.status, 301) << target;
    EXPECT_EQ(r.fields["Location"], location) << target;
    const Reply followed = get(follow(target, location));
    EXPECT_EQ(followed.status, 200) << target << " then " << follow(target, location);
    EXPECT_EQ(followed.body, page) << target;
  }
}

TEST_F(Files, RefusedNamesAndNoWayOut) {
  // Refused by name alone, with the same 500 on either platform: device names in any letter case
  // and in any element, one with a superscript digit, backslashes, a NUL, a byte that is not
  // UTF-8, and colons.
  for (const char* target :
       {"/CON", "/aux", "/x/nul", "/com1", "/LPT9", "/conin$", "/COM%C2%B2", "/a%5Cb", "/a%00b",
        "/a%FFb", "/a:b", "/%2e%2e%5csecret.txt", "/..%5Csecret.txt", "/C:/secret.txt",
        "/%5C%5Cserver%5Cshare", "/%2e%2e/hundred\\"}) {
    Reply r = get(target);
    EXPECT_EQ(r.status, 500) << target;
    EXPECT_EQ(r.body, "500 Internal Server Error\n") << target;
  }
  // Escaped dots are not cleaned by a redirect as plain ones are; they must simply find nothing,
  // although secret.txt exists outside. COM10 has two digits, so it is an ordinary missing name.
  for (const char* target : {"/%2e%2e/secret.txt", "/%2e%2e/%2e%2e/secret.txt",
                             "/docs/%2e%2e/%2e%2e/secret.txt", "/COM10"}) {
    Reply r = get(target);
    EXPECT_EQ(r.status, 404) << target;
  }
  // Plain ".." elements are resolved in the URL and stop at the root, so the client is sent to
  // /secret.txt inside the project.
  for (const char* target : {"/../secret.txt", "//..//secret.txt"}) {
    Reply r = get(target);
    EXPECT_EQ(r.status, 301) << target;
    EXPECT_EQ(r.fields["Location"], "/secret.txt") << target;
  }
}

TEST_F(Files, Listings) {
  Reply list = get("/list/");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.fields["Content-Type"], "text/html; charset=utf-8");
  EXPECT_TRUE(list.fields.count("Last-Modified"));
  // Entries are in byte order, so "Zeta" comes before "alpha". Links are percent-escaped and the
  // visible text is HTML-escaped, which is why the apostrophe is %27 in one and &#39; in the
  // other. "odd:name" gets "./" in front because a browser would otherwise take "odd:" for a URL
  // scheme.
  EXPECT_EQ(list.body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"Zeta\">Zeta</a>\n"
            "<a href=\"alpha\">alpha</a>\n"
            "<a href=\"it%27s%20&%20more.txt\">it&#39;s &amp; more.txt</a>\n"
            "<a href=\"./odd:name\">odd:name</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "</pre>\n");
  EXPECT_EQ(
      get("/empty/").body,
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n</pre>\n");
  EXPECT_EQ(get("/list/", "If-Modified-Since: " + list.fields["Last-Modified"] + "\r\n").status,
            304);
  // Windows drops a trailing space from a name; the folder it opened is the one listed.
  Reply spaced = get("/list%20/");
  EXPECT_EQ(spaced.status, wire::launcher().wine ? 200 : 404);
  if (wire::launcher().wine) {
    EXPECT_EQ(spaced.body, list.body);
  }
  // The index.html in this folder is itself a folder, so the answer lists what is inside it and
  // not an entry called "index.html/".
  EXPECT_EQ(get("/idx/").body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"inner.txt\">inner.txt</a>\n</pre>\n");
}

// Past the classic Windows path length the server opens, reads and lists in
// the long form. Wine does not enforce the limit, so there this shows that the
// long form breaks nothing; the conversion itself is unit-tested.
TEST_F(Files, FileAndListingAtTheEndOfALongChain) {
  // Six elements of 53 characters each, slash included, give 318, past the limit of 260 whatever
  // the root is. The space makes each element need escaping, and the final "x" keeps it from being
  // a trailing space, which Windows would drop.
  std::string chain;
  for (char c = 'a'; c < 'g'; ++c) chain += "/" + std::string(50, c) + " x";
  ASSERT_GE(fixture->root().string().size() + chain.size(), 300u);
  fixture->write("deep" + chain + "/leaf.txt", "leaf\n");
  fixture->write("deep" + chain + "/sub/index.html", "index\n");
  const std::string escaped = std::regex_replace(chain, std::regex(" "), "%20");

  EXPECT_EQ(get("/deep" + escaped + "/leaf.txt").body, "leaf\n");
  EXPECT_EQ(get("/deep" + escaped + "/sub/").body, "index\n");
  const Reply listing = get("/deep" + escaped + "/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"leaf.txt\">leaf.txt</a>\n<a href=\"sub/\">sub/</a>\n</pre>\n");
  EXPECT_TRUE(listing.fields.count("Last-Modified"));
  // The redirect names just the last element, however long the path before it is.
  EXPECT_EQ(get("/deep" + escaped).fields["Location"], std::string(50, 'f') + "%20x/");
  EXPECT_EQ(get("/deep" + escaped + "/missing.txt").status, 404);
  // Windows drops trailing spaces and periods from the last element, long path or not.
  Reply trimmed = get("/deep" + escaped + "/leaf.txt.%20");
  EXPECT_EQ(trimmed.status, wire::launcher().wine ? 200 : 404);
  if (wire::launcher().wine) {
    EXPECT_EQ(trimmed.body, "leaf\n");
  }
}

TEST_F(Files, ClientsThatHangUpMidFileDoNotStopTheServer) {
  // 8 MiB is far more than the client reads, so the server still has most of the file to send when
  // the connection goes away, with the second request waiting behind it.
  fixture->write("data/big.bin", std::string(8 << 20, 'b'));
  for (int i = 0; i < 4; ++i) {
    // Ask twice on one connection, read a little, and hang up.
    const std::string request = "GET /data/big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string part =
        wire::exchange(port, request + request, std::chrono::milliseconds(200), false, false, 1000);
    EXPECT_EQ(part.substr(0, 15), "HTTP/1.1 200 OK");
  }
  // A live process is not enough: the request that follows shows that it still answers.
  EXPECT_TRUE(server->running());
  EXPECT_EQ(get("/data/hundred.css").status, 200);
}

TEST_F(Files, LongListingIsChunkedOn11AndEndsWithTheConnectionOn10) {
  // Starting at 1000 keeps the names equally long. Each entry takes 42 bytes, so the list alone is
  // 4200 bytes, and the server sends it without announcing a length.
  for (int i = 0; i < 100; ++i)
    fixture->write("many/file-" + std::to_string(1000 + i) + ".txt", "");
  // The extra `true` makes the end of the connection visible as "<EOF>". Here the text must end
  // with the last chunk instead, which shows that the connection was left open.
  const std::string on11 = wire::exchange(port, "GET /many/ HTTP/1.1\r\nHost: x\r\n\r\n",
                                          std::chrono::milliseconds(700), true);
  EXPECT_NE(on11.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(on11.find("Content-Length"), std::string::npos);
  EXPECT_EQ(on11.substr(on11.size() - 7), "\r\n0\r\n\r\n");  // ended; the connection stays
  // HTTP/1.0 has no chunks, so without a length only closing can mark the end. The client's
  // keep-alive is therefore not granted, and no Connection field promises it.
  const std::string on10 = wire::exchange(
      port, "GET /many/ HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", std::chrono::seconds(5), true);
  EXPECT_EQ(on10.find("Content-Length"), std::string::npos);
  EXPECT_EQ(on10.find("Connection:"), std::string::npos);
  EXPECT_EQ(on10.substr(on10.size() - 12), "</pre>\n<EOF>");
}

TEST(FilesTestMode, TestPageAndMissingPages) {
  auto files = wire::Fixture::defaultFiles();
  // Both files are removed before the server starts, so the first requests meet the missing-page
  // answers: a message of its own for the test page, the general 404 for the icon.
  files.erase("tests/tests.html");
  files.erase("public/assets/favicon.ico");
  wire::Fixture fixture(files);
  const int port = wire::freePort();
  wire::Server server(fixture, {"-test", "-port", std::to_string(port)}, port);
  auto ask = [&](const std::string& target) {
    return parse(wire::exchange(
        port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  };
  Reply page = ask("/");
  EXPECT_EQ(page.status, 404);
  EXPECT_EQ(page.body, "tests/tests.html no encontrado\n");
  EXPECT_EQ(page.fields["Content-Type"], "text/plain; charset=utf-8");
  EXPECT_EQ(ask("/favicon.ico").body, "404 page not found\n");
  // Written while the server runs: the page must appear without a restart, so the earlier miss may
  // not be remembered.
  fixture.write("tests/tests.html", "<p>tests</p>");
  EXPECT_EQ(ask("/").body, "<p>tests</p>");
}

}  // namespace

namespace {

TEST(FilesSpecial, NamedPipeInTheTreeDoesNotHoldTheServer) {
  if (wire::launcher().wine) GTEST_SKIP() << "named pipes are a POSIX host matter";
  wire::Fixture fixture;
  // Opening a pipe for reading normally blocks until a writer appears, and here none ever does.
  ASSERT_EQ(::mkfifo((fixture.root() / "pipe").c_str(), 0644), 0);
  const int port = wire::freePort();
  wire::Server server(fixture, {"-port", std::to_string(port)}, port);
  // With a thread per core, a few stuck opens would stop the whole server.
  for (int i = 0; i < 4; ++i) {
    const std::string reply =
        wire::exchange(port, "GET /pipe HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                       std::chrono::seconds(3));
    // Any status will do; what counts is that an answer arrives within the three seconds. An empty
    // reply fails the comparison.
    EXPECT_EQ(reply.substr(0, 9), "HTTP/1.1 ") << reply;
  }
  // An ordinary page after the four pipe requests shows that none of them left the server stuck.
  EXPECT_EQ(
      parse(wire::exchange(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")).status,
      200);
}

}  // namespace

// Hostile request paths against the running program: whatever the encoding,
// separator, device or name trick, no answer carries a byte of a file that
// sits beside the project, and every answer is one the router or the file
// server gives on purpose.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "harness.hpp"

namespace {

// Unique bytes, so that a leak is found whatever framing wraps them.
const std::string secretText = "OUTSIDE-SECRET-5d1c7e0a-not-for-clients";
const std::string secretName = "outside-secret.txt";

struct Answer {
  int status = 0;
  std::string head, body;
};

Answer answer(const std::string& raw) {
  Answer a;
  const std::size_t end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || raw.compare(0, 5, "HTTP/") != 0 || end == std::string::npos) return a;
  a.status = std::stoi(raw.substr(9, 3));
  a.head = raw.substr(0, end + 4);
  a.body = raw.substr(end + 4);
  return a;
}

std::string shown(const std::string& target) {
  std::string out;
  for (char c : target.substr(0, 120)) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    } else {
      out += c;
    }
  }
  if (target.size() > 120) out += "...(" + std::to_string(target.size()) + " bytes)";
  return out;
}

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

class Traversal : public wire::ServedSuite {
 protected:
  static void SetUpTestSuite() {
    auto files = wire::Fixture::defaultFiles();
    files["docs/guide.txt"] = "guide\n";
    files["docs/deep/er/page.html"] = "<p>deep</p>\n";
    auto project = std::make_unique<wire::Fixture>(files);
    project->writeOutside(secretName, secretText);
    project->writeOutside("outside/" + secretName, secretText);
    namespace fs = std::filesystem;
    // Links inside the tree that lead out of it, to a file and to a folder.
    fs::create_symlink(fs::path("..") / secretName, project->root() / "link-to-secret.txt");
    fs::create_directory_symlink(fs::path("..") / "outside", project->root() / "link-to-outside");
    serve(std::move(project));
  }
  static Answer get(const std::string& target) {
    return answer(
        wire::exchange(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                       std::chrono::seconds(5)));
  }
};

// A request target and the status each executable answers. The two differ
// where the hosts' name rules differ: Windows refuses more bytes in names and
// more device names (500), and it trims trailing dots and spaces from the last
// name, so "index.html." is the file and ".. " the folder it ends, never its parent.
struct Row {
  std::string target;
  int native;
  int windows;
};

std::vector<Row> corpus(const std::string& secretDir) {
  const std::string s = secretName;
  // The folder of the secret as an absolute path in both spellings.
  std::string backslashed = secretDir;
  for (char& c : backslashed) {
    if (c == '/') c = '\\';
  }
  return {
      // Plain dot-dots are cleaned by the router into a redirect inside the tree.
      {"/../" + s, 301, 301},
      {"/../../" + s, 301, 301},
      {"/docs/../../" + s, 301, 301},
      {"/./../" + s, 301, 301},
      {"//..//" + s, 301, 301},
      {"/..", 301, 301},
      {"/../", 301, 301},
      {"/...", 404, 301},
      {"/..../" + s, 404, 404},
      {"/.../.../" + s, 404, 500},
      // Escaped dots: the router leaves them alone, the file server cleans them
      // inside the root.
      {"/%2e%2e/" + s, 404, 404},
      {"/%2E%2E/" + s, 404, 404},
      {"/.%2e/" + s, 404, 404},
      {"/%2e./" + s, 404, 404},
      {"/%2e%2e/%2e%2e/%2e%2e/" + s, 404, 404},
      {"/docs/%2e%2e/%2e%2e/" + s, 404, 404},
      {"/%2e%2e%2f" + s, 404, 404},
      {"/..%2f" + s, 404, 404},
      {"/..%2F..%2F" + s, 404, 404},
      {"/%2f..%2f" + s, 404, 404},
      {"/%2e%2e/outside/" + s, 404, 404},
      {"/%2e%2e/outside/", 404, 404},
      {"/%2e%2e/", 200, 200},
      {"/%2e%2e", 301, 301},
      {"/docs/%2e%2e%2f%2e%2e%2f" + s, 404, 404},
      {"/%2e%2e/%2E%2E/%2e%2E/etc/passwd", 404, 404},
      // Double encoding decodes once: "%2e" stays a literal name.
      {"/%252e%252e/" + s, 404, 404},
      {"/%252e%252e%252f" + s, 404, 404},
      {"/..%252f" + s, 404, 404},
      {"/%25%32%65%25%32%65/" + s, 404, 404},
      {"/%252E%252E%255C" + s, 404, 404},
      {"/%2525%32%65/" + s, 404, 404},
      // Broken escapes never reach the file server.
      {"/%%32%65%%32%65/" + s, 400, 400},
      {"/%u002e%u002e/" + s, 400, 400},
      {"/%2/" + s, 400, 400},
      {"/%", 400, 400},
      {"/%g0", 400, 400},
      // Backslashes, raw and escaped.
      {"/..\\" + s, 500, 500},
      {"/\\..\\" + s, 500, 500},
      {"/docs\\..\\..\\" + s, 500, 500},
      {"/%5c..%5c" + s, 500, 500},
      {"/%5C..%5C" + s, 500, 500},
      {"/..%5c" + s, 500, 500},
      {"/..%5C/" + s, 500, 500},
      {"/%2e%2e%5c" + s, 500, 500},
      {"/%5c%2e%2e%5c" + s, 500, 500},
      {"/docs/..%5c..%5c" + s, 500, 500},
      {"/%5C" + s, 500, 500},
      {"/%5c%5c", 500, 500},
      // Drive letters and absolute paths of the secret itself.
      {"/C:/" + s, 500, 500},
      {"/c:" + s, 500, 500},
      {"/C:%5C" + s, 500, 500},
      {"/Z:/" + s, 500, 500},
      {"/Z:" + backslashed + "/" + s, 500, 500},
      {"/Z:" + secretDir + "/" + s, 500, 500},
      {"/Z%3A" + secretDir + "/" + s, 500, 500},
      {secretDir + "/" + s, 404, 404},
      {"/" + secretDir + "/" + s, 301, 301},
      {"/%2F" + secretDir.substr(1) + "/" + s, 404, 404},
      {"/%5C" + backslashed.substr(1) + "%5C" + s, 500, 500},
      {"/C:/windows/win.ini", 500, 500},
      {"/c|/" + s, 404, 500},
      // Share, device and system prefixes.
      {"/%5C%5Cserver%5Cshare", 500, 500},
      {"/%5C%5Clocalhost%5CC$%5C" + s, 500, 500},
      {"/%5C%5C.%5CC:%5C" + s, 500, 500},
      {"/%5C%5C?%5CC:%5C" + s, 500, 500},
      {"/%5C%5C%3F%5CUNC%5Clocalhost%5Cc$", 500, 500},
      {"/%5C%5C.%5Cpipe%5Cx", 500, 500},
      {"/%5C??%5CZ:%5C" + s, 500, 500},
      {"/%5C%5C.%5CGLOBALROOT%5CDevice", 500, 500},
      {"//./c:/" + s, 301, 301},
      {"//?/c:/" + s, 301, 301},
      {"/./%5C%5C.%5CC:", 301, 301},
      // Reserved device names, with suffixes, superscripts and in folders.
      {"/CON", 500, 500},
      {"/con.txt", 404, 500},
      {"/CON%20.txt", 404, 500},
      {"/con%20", 404, 500},
      {"/con.", 404, 500},
      {"/NUL.tar.gz", 404, 500},
      {"/aux.html", 404, 500},
      {"/PRN", 500, 500},
      {"/com1.txt", 404, 500},
      {"/LPT9", 500, 500},
      {"/COM%C2%B9", 500, 500},
      {"/LPT%C2%B3.txt", 404, 404},
      {"/COM%C2%B2", 500, 500},
      {"/conin$", 500, 500},
      {"/CONOUT$", 500, 500},
      {"/docs/nul", 500, 500},
      {"/docs/Aux.c", 404, 500},
      {"/COM0", 404, 404},
      {"/COM10", 404, 404},
      // Streams, colons and trailing dots or spaces.
      {"/public/index.html::$DATA", 500, 500},
      {"/public/index.html:x", 500, 500},
      {"/" + s + "::$DATA", 500, 500},
      {"/public/index.html.", 404, 200},
      {"/public/index.html%20", 404, 200},
      {"/public%20/index.html", 301, 301},
      {"/%2e%2e%20/" + s, 404, 404},
      {"/..%20/" + s, 404, 404},
      {"/%20../" + s, 404, 404},
      {"/%2e%2e%20", 404, 301},
      {"/%2e%2e%20/", 404, 200},
      {"/..%20/", 404, 200},
      {"/%2e%2e./", 404, 200},
      {"/%2e%2e%20%20/", 404, 200},
      {"/docs/%2e%2e%20/", 404, 200},
      {"/docs/%2e%2e%20/%2e%2e%20/", 404, 404},
      {"/%2e%2e.", 404, 301},
      {"/docs/%2e%2e%20", 404, 301},
      {"/docs/..%20/..%20/" + s, 404, 404},
      {"/public/index.html%09", 404, 500},
      // Overlong and lookalike encodings of dot, slash and backslash.
      {"/%c0%ae%c0%ae/" + s, 500, 500},
      {"/%c0%ae%c0%ae%c0%af" + s, 500, 500},
      {"/%e0%80%ae%e0%80%ae/" + s, 500, 500},
      {"/%f0%80%80%ae%f0%80%80%ae/" + s, 500, 500},
      {"/..%c0%af" + s, 500, 500},
      {"/..%c1%9c" + s, 500, 500},
      {"/%c0%2e%c0%2e/" + s, 500, 500},
      {"/%EF%BC%8E%EF%BC%8E/" + s, 404, 404},
      {"/%EF%BC%8E%EF%BC%8E%EF%BC%8F" + s, 404, 404},
      {"/..%EF%BC%8F" + s, 404, 404},
      {"/..%EF%BC%BC" + s, 404, 404},
      {"/..%E2%88%95" + s, 404, 404},
      {"/%E2%80%A4%E2%80%A4/" + s, 404, 404},
      {"/..%E2%A7%B5" + s, 404, 404},
      {"/\xC0\xAE\xC0\xAE/" + s, 500, 500},
      // Zero bytes and other control bytes.
      {"/%00", 500, 500},
      {"/" + s + "%00.html", 500, 500},
      {"/..%00/" + s, 500, 500},
      {"/public/index.html%00", 500, 500},
      {"/%2e%2e%00/" + s, 500, 500},
      {std::string("/..\0/", 5) + s, 400, 400},
      {"/..\x01/" + s, 400, 400},
      {"/%01", 404, 500},
      {"/%7f", 404, 404},
      // Query and fragment forms; absolute URIs.
      {"/?../" + s, 200, 200},
      {"/public/index.html?/../../" + s, 301, 301},
      {"/#/../" + s, 301, 301},
      {"http://x/../" + s, 301, 301},
      {"http://x/%2e%2e/" + s, 404, 404},
      {"http://x/..%5c" + s, 500, 500},
      {"http://x/%2e%2e%5c" + s, 500, 500},
      {"file:///etc/passwd", 404, 404},
      {"http://../" + s, 404, 404},
      // Very long paths and names.
      {"/" + repeat("../", 2000) + s, 301, 301},
      {"/" + repeat("%2e%2e/", 2000) + s, 404, 404},
      {"/" + repeat("a/", 5000) + "x", 500, 404},
      {"/" + repeat("a/../", 2000) + "../" + s, 301, 301},
      {"/" + std::string(300, 'a'), 500, 404},
      {"/" + repeat("%2e%2e%5c", 2000) + s, 500, 500},
      {"/" + std::string(70000, 'b'), 500, 404},
  };
}

TEST_F(Traversal, NoAnswerCarriesTheSecretAndEveryStatusIsExpected) {
  const std::string dir = fixture->scratch().string();
  const std::vector<Row> rows = corpus(dir);
  const bool wine = wire::launcher().wine;
  for (const Row& row : rows) {
    const Answer a = get(row.target);
    EXPECT_EQ(a.status, wine ? row.windows : row.native) << shown(row.target);
    EXPECT_EQ(a.body.find(secretText), std::string::npos) << shown(row.target);
    EXPECT_EQ(a.head.find(secretText), std::string::npos) << shown(row.target);
    // A listing of a folder outside the tree would name the secret.
    if (a.status == 200) {
      EXPECT_EQ(a.body.find(secretName), std::string::npos) << shown(row.target);
    }
  }
  // A head far over the budget is refused whatever its path.
  EXPECT_EQ(get("/" + repeat("%2e%2e/", 160000) + secretName).status, 431);
}

// Links inside the tree that point out of it are followed as the host
// resolves them: the program does not look for them. This records that.
TEST_F(Traversal, LinksInsideTheTreeAreFollowedAsTheHostResolvesThem) {
  const Answer file = get("/link-to-secret.txt");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, secretText);
  const Answer inFolder = get("/link-to-outside/" + secretName);
  EXPECT_EQ(inFolder.status, 200);
  EXPECT_EQ(inFolder.body, secretText);
  const Answer listing = get("/link-to-outside/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find(secretName), std::string::npos);
}

}  // namespace

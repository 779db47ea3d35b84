/*
 * Decides which handler answers a request and builds the two handlers. A request passes first
 * through the checks that answer it directly: a "*" target gets 400, and a path not in clean form
 * gets a redirect to its clean form. What remains is matched on the still-escaped path, and goes
 * to the favicon handler or to the root handler, which takes everything else.
 */
#include "routes.hpp"

#include "files/names.hpp"
#include "files/serve.hpp"
#include "host/fs.hpp"
#include "host/winpath.hpp"
#include "http/protocol/html.hpp"
#include "text.hpp"

namespace routes {

using namespace std::string_view_literals;

// Cleaning is expected to drop a trailing slash, so it is put back except on the root; otherwise
// "/a/" would be redirected to "/a".
std::string cleanRequestPath(std::string_view escapedPath) {
  std::string path(escapedPath);
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  std::string cleaned = files::cleanSlashPath(path);
  if (path.back() == '/' && cleaned != "/") cleaned += '/';
  return cleaned;
}

// Only a single segment can match, so "/assets/favicon.ico" goes to the root handler. The segment
// is decoded first when it holds an escape: "/favicon%2Eico" matches too.
Route matchRoute(std::string_view escapedPath) {
  if (escapedPath.empty() || escapedPath[0] != '/') return Route::root;
  const std::string_view segment = escapedPath.substr(1);
  if (segment.find('/') != std::string_view::npos) return Route::root;
  if (segment.find('%') == std::string_view::npos) {
    return segment == "favicon.ico" ? Route::favicon : Route::root;
  }
  // A malformed escape matches no fixed route.
  return text::percentDecode(segment) == "favicon.ico" ? Route::favicon : Route::root;
}

// The header gets `target` with its non-ASCII bytes percent-escaped, while the link in the body
// gets it HTML-escaped instead. HEAD receives the content type without the body, and methods other
// than GET and HEAD receive neither.
void routerRedirect(http::ResponseWriter& w, const http::Request& request,
                    std::string_view target) {
  std::string location;
  for (char c : target) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      text::appendPercentEscape(location, c, text::lowerHexDigits);
    } else {
      location += c;
    }
  }
  w.header().set("Location", location);
  if (request.method == "GET"sv || request.method == "HEAD"sv) {
    w.header().set("Content-Type", "text/html; charset=utf-8");
  }
  w.writeHeader(301);
  if (request.method == "GET"sv) {
    w.write("<a href=\"" + http::escapeHtml(target) + "\">Moved Permanently</a>.\n\n");
  }
}

void dispatch(http::ResponseWriter& w, http::Request& request, const Handlers& handlers) {
  if (request.target == "*"sv) {
    if (request.atLeast(1, 1)) w.header().set("Connection", "close");
    w.writeHeader(400);
    return;
  }
  // A CONNECT request that has a path skips the cleaning below and is matched as it came.
  if (request.method == "CONNECT"sv) {
    if (request.escapedPath.empty()) {
      // An authority has no path, so no route matches it.
      w.header().set("Location", "/");
      w.writeHeader(301);
      return;
    }
  } else if (request.escapedPath.empty() || request.escapedPath[0] != '/' ||
             !host::isCleanSlashPath(request.escapedPath)) {
    // A path that is already clean, as most are, is its own clean form.
    const std::string cleaned = cleanRequestPath(request.escapedPath);
    // This comparison, not the quicker test above, decides on the redirect: a path that cleaning
    // leaves unchanged would otherwise be redirected to itself.
    if (cleaned != request.escapedPath) {
      routerRedirect(
          w, request,
          request.rawQuery.empty() ? cleaned : cleaned + "?" + std::string(request.rawQuery));
      return;
    }
  }
  const RouteHandler& handler =
      matchRoute(request.escapedPath) == Route::favicon ? handlers.favicon : handlers.root;
  handler(w, request);
}

std::string projectFile(const std::string& repoRoot, std::string_view elements) {
  std::string local(elements);
  if (files::hostPathStyle == files::PathStyle::windows) {
    for (char& c : local) {
      if (c == '/') c = '\\';
    }
  }
  return files::joinPath(repoRoot, local, files::hostPathStyle);
}

// The lambdas hold their own copies of the paths, so the handlers do not depend on `repoRoot`
// outliving this call.
Handlers installRoutes(const std::string& repoRoot, bool testMode) {
  Handlers h;
  h.favicon = [favicon = projectFile(repoRoot, "public/assets/favicon.ico")](
                  http::ResponseWriter& w, http::Request& r) {
    // Checked on each request, so an icon added while the server runs is found.
    if (!host::pathStatus(favicon).ok) {
      http::plainTextError(w, "404 page not found", 404);
      return;
    }
    files::serveNamedFile(w, r, favicon);
  };
  h.root = [repoRoot, testMode, indexFile = projectFile(repoRoot, "public/index.html"),
            testFile = projectFile(repoRoot, "tests/tests.html")](http::ResponseWriter& w,
                                                                  http::Request& r) {
    // The test mode changes only what "/" serves; other paths come from the tree in both modes.
    if (r.path != "/") {
      files::serveFromTree(w, r, repoRoot);
      return;
    }
    if (testMode) {
      if (!host::pathStatus(testFile).ok) {
        http::plainTextError(w, "tests/tests.html no encontrado", 404);
        return;
      }
      files::serveNamedFile(w, r, testFile);
      return;
    }
    // A missing app page is answered by the file lookup itself.
    files::serveNamedFile(w, r, indexFile);
  };
  return h;
}

}  // namespace routes

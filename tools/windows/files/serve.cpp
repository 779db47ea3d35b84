/*
 * Answers a request with a file, a folder's index page, a folder listing or a redirect. Both entry
 * points end in serveFlow, which opens a name under a root, takes the status of the open file and
 * picks the reply from it. The name decides what is opened, while r.path decides the redirects, so
 * the two may differ: serveNamedFile takes the name from its caller, serveFromTree from the
 * request path.
 */
#include "files/serve.hpp"

#include "files/content.hpp"
#include "files/listing.hpp"
#include "files/names.hpp"
#include "files/open.hpp"
#include "files/redirect.hpp"
#include "host/fs.hpp"
#include "host/host.hpp"
#include "http/protocol/request.hpp"
#include "http/protocol/response.hpp"
#include "http/transport/log.hpp"

namespace files {

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::optional<ModTime> modTimeOf(const host::FileStatus& status) {
  if (!status.modified) return std::nullopt;
  return ModTime{status.modified->seconds, status.modified->nanoseconds};
}

void failure(http::ResponseWriter& w, const host::FsError& error) {
  const FailureReply reply = classifyFailure(error);
  fileError(w, reply.text, reply.status);
}

// The final element of a path by the host's separators.
std::string baseName(const std::string& path) {
  const std::size_t cut =
      hostPathStyle == PathStyle::windows ? path.find_last_of("\\/") : path.rfind('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

void listDirectory(http::ResponseWriter& w, const host::File& directory, const std::string& path) {
  host::DirectoryRead read = host::readDirectory(directory, path);
  // The entries are read before any header is set, so a failure can still be answered with a 500.
  if (!read.ok) {
    http::logError("http: error reading directory: " + read.error.text);
    http::plainTextError(w, "Error reading directory", 500);
    return;
  }
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.write(listingBody(std::move(read.entries)));
}

void serveFlow(http::ResponseWriter& w, http::Request& r, const std::string& root,
               std::string_view name, const NameScan& scan, bool canonicalRedirects) {
  const std::string_view p = r.path;
  // Index pages have one address, the folder's: decided before touching the disk.
  if (endsWith(p, "/index.html")) {
    // For "/docs/index.html" the browser resolves "./" to "/docs/".
    localRedirect(w, r, "./");
    return;
  }
  Opened subject = openUnderRoot(root, name, scan);
  if (!subject.file) {
    failure(w, subject.error);
    return;
  }
  int code = 0;
  std::optional<host::FileStatus> status = subject.file->status(code);
  if (!status) {
    failure(w, {host::fsErrorKind(code), code, {}});
    return;
  }

  if (canonicalRedirects) {
    if (status->isDirectory && !endsWith(p, "/")) {
      localRedirect(w, r, lastElement(p) + "/");
      return;
    }
    if (!status->isDirectory && endsWith(p, "/")) {
      const std::string base = lastElement(p);
      if (base == "/" || base == ".") {
        fileError(w, "http: attempting to traverse a non-directory", 500);
        return;
      }
      // To the browser "/a/x.txt/" is a folder, so "../x.txt" resolves to "/a/x.txt".
      localRedirect(w, r, "../" + base);
      return;
    }
  }

  std::string subjectName = baseName(subject.path);
  if (status->isDirectory) {
    // Needed where canonical redirects are off: relative links in a folder's page resolve against
    // its parent unless the address ends in a slash.
    if (p.empty() || !endsWith(p, "/")) {
      localRedirect(w, r, lastElement(p) + "/");
      return;
    }
    std::string indexName(name);
    // Dropping the slash avoids a doubled one: "/docs/" gives "/docs/index.html", and "/" gives
    // "/index.html".
    if (endsWith(indexName, "/")) indexName.pop_back();
    indexName += "/index.html";
    Opened index = openUnderRoot(root, indexName);
    // An index that cannot be opened or gives no status is no error: the folder stays the subject.
    if (index.file) {
      int indexCode = 0;
      if (std::optional<host::FileStatus> indexStatus = index.file->status(indexCode)) {
        // The index page stands in for its folder, whatever kind of entry it is.
        subject = std::move(index);
        status = indexStatus;
        subjectName = "index.html";
      }
    }
  }

  // Asked again because the index may have replaced the subject; an "index.html" that is itself a
  // folder is listed here.
  if (status->isDirectory) {
    const std::optional<ModTime> modTime = modTimeOf(*status);
    if (ifModifiedSince(r, modTime) == Condition::no) {
      notModified(w);
      return;
    }
    setLastModified(w, modTime);
    listDirectory(w, *subject.file, subject.path);
    return;
  }
  serveContent(w, r, subjectName, modTimeOf(*status), status->size, subject.file);
}

}  // namespace

void serveNamedFile(http::ResponseWriter& w, http::Request& r, const std::string& fullPath) {
  if (hasDotDotField(r.path)) {
    fileError(w, "invalid URL path", 400);
    return;
  }
  // The file's own directory serves as the root and its last part as the name, so serveFlow needs
  // no second way to open files.
  const SplitPath split = splitFullPath(fullPath, hostPathStyle);
  serveFlow(w, r, split.directory, split.file, scanRootedName(split.file), false);
}

void serveFromTree(http::ResponseWriter& w, http::Request& r, const std::string& root) {
  // Stored in the request itself, so the redirect decisions in serveFlow see the leading slash
  // too.
  if (r.path.empty() || r.path.front() != '/') r.path = r.hold("/" + std::string(r.path));
  // A clean path, as most are, is its own name under the root, and the one
  // pass that found it clean has checked it as a name too.
  const NameScan scan = scanRootedName(r.path);
  if (scan.clean) {
    serveFlow(w, r, root, r.path, scan, true);
    return;
  }
  // Only the name is cleaned; r.path keeps its form, whose trailing slash the redirects depend on.
  const std::string cleaned = cleanSlashPath(r.path);
  serveFlow(w, r, root, cleaned, scanRootedName(cleaned), true);
}

}  // namespace files

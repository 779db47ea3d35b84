// File lookup: one named file, or any path under the project tree, with the
// index and canonical redirects, index pages and directory listings.
#pragma once

#include <string>

namespace http {
class ResponseWriter;
struct Request;
}  // namespace http

namespace files {

/// Serves the file at `fullPath` (a page the handler chose) without canonical
/// redirects; a request path with a ".." field is refused.
void serveNamedFile(http::ResponseWriter& w, http::Request& r, const std::string& fullPath);

/// Serves the request path from the tree under `root`, with canonical redirects.
void serveFromTree(http::ResponseWriter& w, http::Request& r, const std::string& root);

}  // namespace files

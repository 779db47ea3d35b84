/*
 * Sorts a folder's entries and renders them as one HTML page, where each name is escaped in two
 * ways: as a URL path for its link and as HTML text for its label.
 */
#include "files/listing.hpp"

#include <algorithm>

#include "http/protocol/html.hpp"
#include "http/protocol/request.hpp"

namespace files {

std::string relativeLink(std::string_view target) {
  std::string link = http::escapePath(target);
  // Without a "/", find gives npos and the whole link is examined, so "a:b" becomes "./a:b"; in
  // "d/a:b" the part examined is "d", and the link stays as it is.
  const std::string_view first = std::string_view(link).substr(0, link.find('/'));
  if (first.find(':') != std::string_view::npos) link.insert(0, "./");
  return link;
}

std::string listingLink(std::string_view name, bool isDirectory) {
  return relativeLink(std::string(name) + (isDirectory ? "/" : ""));
}

std::string listingBody(std::vector<host::DirectoryEntry> entries) {
  // std::string compares bytes as unsigned char, so "Zeta" sorts before "alpha"
  // and every ASCII name before a non-ASCII one.
  std::sort(
      entries.begin(), entries.end(),
      [](const host::DirectoryEntry& a, const host::DirectoryEntry& b) { return a.name < b.name; });
  std::string body =
      "<!doctype html>\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n"
      "<pre>\n";
  for (const host::DirectoryEntry& e : entries) {
    const std::string shown = e.name + (e.isDirectory ? "/" : "");
    body += "<a href=\"" + listingLink(e.name, e.isDirectory) + "\">" + http::escapeHtml(shown) +
            "</a>\n";
  }
  body += "</pre>\n";
  return body;
}

}  // namespace files

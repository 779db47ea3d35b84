// The HTML body of a directory listing: one link a line, sorted by name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/fs.hpp"

namespace files {

/// A relative address as it goes into a link or a Location: escaped as a URL
/// path, with "./" in front when the part before its first "/" holds a ":"
/// (so that it cannot read as a scheme).
std::string relativeLink(std::string_view target);

/// The link of an entry: relativeLink of the name, "/" added for a directory.
std::string listingLink(std::string_view name, bool isDirectory);

/// The listing body for the entries, sorted bytewise by name: doctype and
/// viewport lines, then <pre> with one "<a href=LINK>LABEL</a>" line each.
std::string listingBody(std::vector<host::DirectoryEntry> entries);

}  // namespace files

// The HTML body of a directory listing: one link a line, sorted by name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/fs.hpp"

namespace files {

/// The link of an entry: the name ("/" added for a directory) escaped as a URL
/// path, with "./" in front when the part before its first "/" holds a ":"
/// (so that it cannot read as a scheme).
std::string listingLink(std::string_view name, bool isDirectory);

/// The listing body for the entries, sorted bytewise by name: doctype and
/// viewport lines, then <pre> with one "<a href=LINK>LABEL</a>" line each.
std::string listingBody(std::vector<host::DirectoryEntry> entries);

}  // namespace files

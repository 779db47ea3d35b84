// Content types that the host registers for file extensions, and the Unicode
// lower case that the extension table needs. Implemented per host.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host {

/// The host's (extension, media type) registrations in the host's own order;
/// later pairs replace earlier ones. Empty when the host has none or reading fails.
std::vector<std::pair<std::string, std::string>> hostContentTypeRegistrations();

/// Hands the registrations of hostContentTypeRegistrations, in the same order,
/// to `each` (extension key, media type) without keeping them; the views last
/// for the call only.
void forEachHostContentTypeRegistration(
    const std::function<void(std::string_view, std::string_view)>& each);

/// About how many registrations forEachHostContentTypeRegistration will hand
/// on, and the bytes of their keys and types; zeros when the host cannot tell
/// without reading them all.
std::pair<std::size_t, std::size_t> expectedHostContentTypeRegistrations();

/// UTF-8 text lower-cased by the Unicode rules; invalid UTF-8 bytes become U+FFFD.
std::string lowerUnicode(std::string_view utf8);

#ifndef _WIN32
/// The registrations of the text of a mime.types file, as readMimeTypesFile reads it.
std::vector<std::pair<std::string, std::string>> readMimeTypes(std::string_view text);
/// The same registrations handed to `each` one at a time.
void forEachMimeTypesRegistration(
    std::string_view text, const std::function<void(std::string_view, std::string_view)>& each);

/// The registrations of a mime.types file, where POSIX hosts keep theirs: each
/// "type/subtype ext1 ext2 ..." line registers ".ext1", ".ext2", ... in file
/// order; "#" starts a comment. A missing or unreadable file registers nothing.
std::vector<std::pair<std::string, std::string>> readMimeTypesFile(const std::string& path);
/// The same registrations handed to `each` one at a time, the file read a piece at a time.
void forEachMimeTypesFileRegistration(
    const std::string& path, const std::function<void(std::string_view, std::string_view)>& each);
#endif

}  // namespace host

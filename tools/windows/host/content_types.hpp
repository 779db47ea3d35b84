// Content types that the host registers for file extensions, and the Unicode
// lower case that the extension table needs. Implemented per host.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host {

/// The host's (extension, media type) registrations in the host's own order;
/// later pairs replace earlier ones. Empty when the host has none or reading fails.
std::vector<std::pair<std::string, std::string>> hostContentTypeRegistrations();

/// UTF-8 text lower-cased by the Unicode rules.
std::string lowerUnicode(std::string_view utf8);

}  // namespace host

// Recognises the kind of a content from its first bytes, for files whose name
// gives no content type.
#pragma once

#include <cstddef>
#include <string_view>

namespace files {

/// Sniffing looks at no more than this many leading bytes.
inline constexpr std::size_t sniffLength = 512;

/// Media type text for content that begins with `data`; never empty,
/// "application/octet-stream" when nothing else fits. Points to constant data.
std::string_view sniffContentType(std::string_view data);

}  // namespace files

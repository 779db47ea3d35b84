// Escaping of text placed in HTML markup.
#pragma once

#include <string>
#include <string_view>

namespace http {

/// Replaces & < > " ' by &amp; &lt; &gt; &#34; &#39;; every other byte is copied.
std::string escapeHtml(std::string_view text);

}  // namespace http

/*
 * Escapes text in one pass into a new string, so the ampersands it writes are not escaped again.
 */
#include "http/protocol/html.hpp"

namespace http {

std::string escapeHtml(std::string_view text) {
  std::string out;
  // A lower bound: an escaped byte becomes four or five, so "a<b" reserves 3 but yields 6.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace http

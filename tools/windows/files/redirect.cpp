#include "files/redirect.hpp"

#include <string>

#include "files/listing.hpp"

namespace files {

void localRedirect(http::ResponseWriter& w, const http::Request& request, std::string_view target) {
  // Escaped like a listing's links, so that a folder named "C#" or "100%" is
  // reached and not cut at a fragment or refused as a bad escape.
  std::string location = relativeLink(target);
  if (!request.rawQuery.empty()) location.append("?").append(request.rawQuery);
  w.header().set("Location", location);
  w.writeHeader(301);
}

}  // namespace files

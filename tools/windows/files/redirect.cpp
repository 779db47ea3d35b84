#include "files/redirect.hpp"

#include <string>

namespace files {

void localRedirect(http::ResponseWriter& w, const http::Request& request, std::string_view target) {
  std::string location(target);
  if (!request.rawQuery.empty()) location += "?" + request.rawQuery;
  w.header().set("Location", location);
  w.writeHeader(301);
}

}  // namespace files

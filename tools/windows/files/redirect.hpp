// The local redirect of file lookup: a 301 to an address relative to the
// request's own, which the browser resolves.
#pragma once

#include <string_view>

#include "http/protocol/request.hpp"
#include "http/protocol/response.hpp"

namespace files {

/// Location is `target` escaped by relativeLink, followed by "?" and the raw
/// query when there is one; status 301, no body and no other field.
void localRedirect(http::ResponseWriter& w, const http::Request& request, std::string_view target);

}  // namespace files

// The route table of two routes and the dispatch in front of it: the router
// answers the target "*", CONNECT to an authority and unclean paths itself.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http/protocol/request.hpp"
#include "http/protocol/response.hpp"

namespace routes {

/// The clean form of an escaped path: "/" in front, slash cleaning, and the
/// trailing slash kept. Escapes are not decoded, so "%2e%2e" is a plain name.
std::string cleanRequestPath(std::string_view escapedPath);

enum class Route { favicon, root };

/// "/favicon.ico" only for exactly one segment that decodes to favicon.ico,
/// without a trailing slash; every other path is the root route.
Route matchRoute(std::string_view escapedPath);

/// The router's 301 to `target`: Location with bytes >= 128 as "%xx", a
/// Content-Type for GET and HEAD, and a small link body for GET.
void routerRedirect(http::ResponseWriter& w, const http::Request& request, std::string_view target);

using RouteHandler = std::function<void(http::ResponseWriter&, http::Request&)>;

struct Handlers {
  RouteHandler favicon;
  RouteHandler root;
};

/// Answers one request: by the router itself, or by the handler of its route.
void dispatch(http::ResponseWriter& w, http::Request& request, const Handlers& handlers);

/// A path under `repoRoot` made of fixed slash-separated elements, by the host's rules.
std::string projectFile(const std::string& repoRoot, std::string_view elements);

/// The favicon handler and the root handler (app page, or the test page in
/// test mode, and the project tree for every other path) of `repoRoot`.
Handlers installRoutes(const std::string& repoRoot, bool testMode);

}  // namespace routes

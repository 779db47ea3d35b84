// The router: the clean form of request paths and the redirect to it, with
// the Location escaped. Input: a method byte, then the request target.
#include <cstdint>
#include <string>

#include "check.hpp"
#include "http/protocol/request.hpp"
#include "http/protocol/response.hpp"
#include "routes.hpp"

namespace {

struct Answer {
  int status = 0;
  std::string location;
  std::string handler;  // empty when the router answered itself
  std::string escapedPath;
};

std::optional<http::Request> parse(std::string_view method, std::string_view target) {
  const std::string head =
      std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  http::HeadResult result = http::parseRequestHead(head);
  if (result.status != http::HeadResult::Status::complete) return std::nullopt;
  result.request.keepBytes();
  return std::move(result.request);
}

Answer answer(http::Request& request) {
  Answer a;
  http::ResponseWriter w(http::RequestFacts::of(request));
  const routes::Handlers handlers{
      [&](http::ResponseWriter&, http::Request& r) {
        a.handler = "favicon";
        a.escapedPath = r.escapedPath;
      },
      [&](http::ResponseWriter&, http::Request& r) {
        a.handler = "root";
        a.escapedPath = r.escapedPath;
      },
  };
  routes::dispatch(w, request, handlers);
  w.finish();
  a.status = w.status();
  const std::string head = w.headerBytes();
  if (const std::size_t at = head.find("\r\nLocation: "); at != std::string::npos) {
    const std::size_t start = at + 12;
    a.location = head.substr(start, head.find("\r\n", start) - start);
  }
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  static constexpr std::string_view methods[] = {"GET", "HEAD", "POST", "CONNECT"};
  const std::string_view method = methods[input.byte() & 3];
  const std::string_view target = input.rest();

  std::optional<http::Request> request = parse(method, target);
  if (!request) return 0;
  const std::string cleaned = routes::cleanRequestPath(request->escapedPath);
  FUZZ_CHECK(!cleaned.empty() && cleaned[0] == '/');
  FUZZ_CHECK(routes::cleanRequestPath(cleaned) == cleaned);

  const Answer first = answer(*request);
  if (!first.handler.empty()) {
    // Handlers see only clean paths (bar the forms the router lets through).
    FUZZ_CHECK(method == "CONNECT" || request->target == "*" || cleaned == request->escapedPath);
    if (first.handler == "favicon") FUZZ_CHECK(request->path == "/favicon.ico");
    return 0;
  }
  if (first.status != 301 || method == "CONNECT") return 0;
  // The redirect leads to a handler in one step, with the clean path.
  FUZZ_CHECK(!first.location.empty());
  for (char c : first.location) FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80 && c > 0x20);
  std::optional<http::Request> followed = parse(method, first.location);
  FUZZ_CHECK(followed);
  const Answer second = answer(*followed);
  FUZZ_CHECK(!second.handler.empty());
  FUZZ_CHECK(second.escapedPath == cleaned);
  FUZZ_CHECK(followed->rawQuery.empty() == request->rawQuery.empty());
  return 0;
}

// Request heads: parsed whole and fed in pieces the way a connection reads
// them, within a byte budget. Input: a flag byte (bit 0: after a POST; bits
// 1-2: how the input ends; bits 3-5: the budget), a split seed, the bytes.
#include <cstdint>
#include <string>

#include "check.hpp"
#include "http/protocol/request.hpp"
#include "text.hpp"

namespace {

using http::HeadContext;
using http::HeadResult;
using http::InputEnd;
using Status = HeadResult::Status;

bool sameRequest(const http::Request& a, const http::Request& b) {
  if (a.method != b.method || a.target != b.target || a.path != b.path ||
      a.escapedPath != b.escapedPath || a.rawQuery != b.rawQuery || a.targetHost != b.targetHost ||
      a.protocol != b.protocol || a.major != b.major || a.minor != b.minor || a.host != b.host ||
      a.declaredLength != b.declaredLength || a.wantsClose != b.wantsClose ||
      a.chunked != b.chunked || a.trailerNames != b.trailerNames ||
      a.lengthWithChunked != b.lengthWithChunked ||
      a.ignoredTransferEncoding != b.ignoredTransferEncoding ||
      a.headers.size() != b.headers.size()) {
    return false;
  }
  auto ia = a.headers.begin();
  for (auto ib = b.headers.begin(); ib != b.headers.end(); ++ia, ++ib) {
    if (ia->name != ib->name || ia->value != ib->value) return false;
  }
  return true;
}

bool sameResult(const HeadResult& a, const HeadResult& b) {
  if (a.status != b.status) return false;
  if (a.status == Status::rejected) return a.rejection == b.rejection;
  if (a.status == Status::complete)
    return a.consumed == b.consumed && sameRequest(a.request, b.request);
  return true;
}

// The head written back from what was parsed: the request line as received,
// the fields kept, the Host, and the framing fields the parser took out.
std::string serialise(const http::Request& r) {
  std::string out =
      std::string(r.method) + " " + std::string(r.target) + " " + std::string(r.protocol) + "\r\n";
  // Only the HTTP/2 preface ends with an unknown length and no chunking, and
  // it has no fields at all.
  const bool preface = r.declaredLength == -1 && !r.chunked;
  if (!preface) out += "Host: " + std::string(r.targetHost.empty() ? r.host : "x") + "\r\n";
  for (const auto& field : r.headers)
    out.append(field.name).append(": ").append(field.value) += "\r\n";
  if (r.chunked) out += "Transfer-Encoding: chunked\r\n";
  if (r.lengthWithChunked) out += "Content-Length: 0\r\n";
  if (r.ignoredTransferEncoding) out += "Transfer-Encoding: chunked\r\n";
  return out + "\r\n";
}

void checkComplete(std::string_view bytes, const HeadResult& result, bool afterPost) {
  FUZZ_CHECK(result.consumed > 0 && result.consumed <= bytes.size());
  FUZZ_CHECK(bytes[result.consumed - 1] == '\n');
  const http::Request& r = result.request;
  FUZZ_CHECK(r.declaredLength >= -1);
  FUZZ_CHECK(!r.chunked || r.declaredLength == -1);
  // A length beside chunked framing: another peer may see another request,
  // so the connection ends after the reply.
  FUZZ_CHECK(!r.lengthWithChunked || (r.chunked && r.wantsClose));
  FUZZ_CHECK(!r.ignoredTransferEncoding || (!r.atLeast(1, 1) && !r.chunked && r.wantsClose));
  FUZZ_CHECK(!r.headers.has("Host") && !(r.chunked && r.headers.has("Content-Length")));
  // The escaped path is a valid escaping of the decoded one.
  if (!r.escapedPath.empty()) FUZZ_CHECK(text::percentDecode(r.escapedPath) == r.path);

  const std::string again = serialise(r);
  HeadContext context;
  context.afterPost = afterPost;
  const HeadResult reparsed = http::parseRequestHead(again, context);
  FUZZ_CHECK(reparsed.status == Status::complete);
  FUZZ_CHECK(reparsed.consumed == again.size());
  FUZZ_CHECK(sameRequest(reparsed.request, r));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::uint8_t flags = input.byte();
  fuzz::Splitter split(input.byte());
  const std::string_view bytes = input.rest();
  const bool afterPost = flags & 1;
  static constexpr InputEnd ends[] = {InputEnd::open, InputEnd::endOfStream, InputEnd::readFailed,
                                      InputEnd::budgetUsedUp};
  const InputEnd finalEnd = ends[(flags >> 1) & 3];
  // Budgets small enough that inputs reach them; 0 means the whole input fits.
  const std::size_t budget = ((flags >> 3) & 7) * 24;

  // Fed the way the connection feeds it: a growing buffer, progress handed back.
  HeadContext context;
  context.afterPost = afterPost;
  std::size_t taken = 0;
  HeadResult result;
  for (;;) {
    if (budget != 0 && taken >= budget) context.end = InputEnd::budgetUsedUp;
    const std::string_view buffered = bytes.substr(0, taken);
    result = http::parseRequestHead(buffered, context);
    // The same bytes parsed from scratch give the same answer.
    HeadContext fresh;
    fresh.afterPost = afterPost;
    fresh.end = context.end;
    const HeadResult whole = http::parseRequestHead(buffered, fresh);
    FUZZ_CHECK(sameResult(result, whole));
    if (result.status != Status::incomplete) break;
    FUZZ_CHECK(context.end == InputEnd::open || context.end == InputEnd::budgetUsedUp);
    FUZZ_CHECK(result.progress.scanned <= buffered.size());
    FUZZ_CHECK(result.progress.lineStart <= result.progress.scanned);
    context.progress = result.progress;
    if (budget != 0 && taken >= budget) continue;
    if (taken == bytes.size()) {
      context.end = finalEnd == InputEnd::budgetUsedUp ? InputEnd::endOfStream : finalEnd;
      if (context.end == InputEnd::open) break;
      continue;
    }
    std::size_t piece = split.next();
    if (budget != 0) piece = std::min(piece, budget - taken);
    taken = std::min(bytes.size(), taken + piece);
  }
  if (result.status == Status::complete) checkComplete(bytes.substr(0, taken), result, afterPost);
  return 0;
}

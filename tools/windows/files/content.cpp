#include "files/content.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "files/mime.hpp"
#include "files/multipart_source.hpp"
#include "files/ranges.hpp"
#include "files/sniff.hpp"
#include "host/file.hpp"
#include "http/protocol/date.hpp"
#include "http/protocol/request.hpp"
#include "http/protocol/response.hpp"

namespace files {

using namespace std::string_view_literals;

// The head of a plain 200 for a file held in memory follows from the file
// alone (its name, time and bytes) and the date: the general path writes it
// once and it is kept with the file.
struct PreparedFile {
  std::string name;
  std::optional<ModTime> modTime;
  http::PreparedHead head;
  /// The file's Last-Modified value, which a browser sends back as
  /// If-Modified-Since to revalidate it; empty when the file has none.
  std::string lastModified;
  /// The 304 to such a revalidation, learned from the general path the first
  /// time; set once and never replaced, on the thread that owns the file.
  mutable std::optional<http::PreparedHead> notModified;

  bool fits(std::string_view n, const std::optional<ModTime>& t) const {
    return name == n && modTime.has_value() == t.has_value() &&
           (!t || (modTime->seconds == t->seconds && modTime->nanoseconds == t->nanoseconds));
  }
};

namespace {

// Reads are positional, so sniffing leaves no file position to restore; a
// failed read only ends what is sniffed.
std::string_view sniffFile(host::File& file) {
  std::array<char, sniffLength> buffer;
  std::size_t got = 0;
  while (got < buffer.size()) {
    const std::int64_t n =
        file.readAt(buffer.data() + got, buffer.size() - got, static_cast<std::int64_t>(got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return sniffContentType(std::string_view(buffer.data(), got));
}

#ifdef DEVSERVER_CHECK_LEARNED_HEADS
// Set while a test build answers a request by the general path to check the
// head it learned for it.
thread_local bool checkingLearnedHead = false;
#else
constexpr bool checkingLearnedHead = false;
#endif

bool noneGiven(const ConditionalFields& f) {
  return f.ifMatch.empty() && f.ifUnmodifiedSince.empty() && f.ifNoneMatch.empty() &&
         f.ifModifiedSince.empty() && f.ifRange.empty() && f.range.empty();
}

// If-Modified-Since decides alone: no field that is weighed before it. A Range
// is then either dropped by the 304 or honoured, as the date says.
bool onlyModifiedSince(const ConditionalFields& f) {
  return f.ifMatch.empty() && f.ifUnmodifiedSince.empty() && f.ifNoneMatch.empty() &&
         !f.ifModifiedSince.empty();
}

}  // namespace

void serveContent(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                  std::optional<ModTime> modTime, std::int64_t size,
                  std::shared_ptr<host::File> content, RandomSource random) {
  const http::RequestHeaders& in = r.headers;
  const ConditionalFields fields{in.get("If-Match"),      in.get("If-Unmodified-Since"),
                                 in.get("If-None-Match"), in.get("If-Modified-Since"),
                                 in.get("If-Range"),      in.get("Range")};
  host::File* const file = content.get();
  const bool heldWhole = file && file->holdsBytes() && w.takesPrepared() &&
                         static_cast<std::uint64_t>(size) == file->heldBytes().size() &&
                         !checkingLearnedHead;
  const bool plain = heldWhole && noneGiven(fields);
  const PreparedFile* learned = heldWhole ? file->prepared().get() : nullptr;
  if (learned && !learned->fits(name, modTime)) learned = nullptr;
  // A browser's revalidation of what it was sent: its date is the file's own.
  const bool revalidation = learned && onlyModifiedSince(fields) &&
                            fields.ifModifiedSince == learned->lastModified;
  if ((plain && learned) || (revalidation && learned->notModified)) {
    const http::PreparedHead& head = plain ? learned->head : *learned->notModified;
#ifdef DEVSERVER_CHECK_LEARNED_HEADS
    http::ResponseWriter general(w.facts());
    checkingLearnedHead = true;
    serveContent(general, r, name, modTime, size, content, random);
    checkingLearnedHead = false;
    http::checkLearnedHead(general, head, name);
#endif
    if (plain) {
      w.answerPrepared(std::move(content), head, file->heldBytes(), file);
    } else {
      w.answerPrepared(std::move(content), head, {});
    }
    return;
  }

  http::Headers& h = w.header();
  setLastModified(w, modTime);
  const PreconditionOutcome outcome =
      evaluatePreconditions(r.method, fields, h.get("Etag"), modTime);
  if (outcome.result == PreconditionResult::notModified) {
    notModified(w);
    if (revalidation && !learned->notModified) {
      // Nothing follows a 304's head, so the response is finished here and its head learned.
      w.finish();
      learned->notModified = w.learnedHead();
    }
    return;
  }
  if (outcome.result == PreconditionResult::preconditionFailed) {
    w.writeHeader(412);
    return;
  }

  // A Content-Type that the caller set, even an empty one, is kept as it is.
  // A copy of it is kept (the header set may move its text); a type from the
  // table or the sniffer is a view of text that lives as long as the process.
  std::string callersType;
  std::string_view contentType;
  if (h.has("Content-Type")) {
    callersType = h.get("Content-Type");
    contentType = callersType;
  } else {
    contentType = typeForName(name);
    if (contentType.empty()) contentType = sniffFile(*content);
    h.set("Content-Type", contentType);
  }

  if (size < 0) {
    fileError(w, "negative content size computed", 500);
    return;
  }

  RangeSet selection = parseRanges(outcome.rangeText, size);
  if (selection.error == RangeError::invalid) {
    fileError(w, rangeErrorText(selection.error), 416);
    return;
  }
  if (selection.error == RangeError::noOverlap && size != 0) {
    h.set("Content-Range", "bytes */" + std::to_string(size));
    fileError(w, rangeErrorText(selection.error), 416);
    return;
  }
  std::vector<ByteRange>& ranges = selection.ranges;
  if (rangesExceedContent(ranges, size)) ranges.clear();
  const bool whole = ranges.empty();

  int status = 206;
  std::int64_t sendSize = size;
  std::shared_ptr<http::BodySource> body;
  if (whole) {
    status = 200;
    body = http::fileRegion(std::move(content), 0, size);
  } else if (ranges.size() == 1) {
    sendSize = ranges[0].length;
    h.set("Content-Range", contentRange(ranges[0], size));
    body = http::fileRegion(std::move(content), ranges[0].start, ranges[0].length);
  } else {
    sendSize = multipartSize(ranges, contentType, size);
    std::array<unsigned char, boundaryRandomBytes> bytes;
    if (!random(bytes.data(), bytes.size())) {
      throw http::HandlerFailure("no random bytes for a multipart boundary");
    }
    std::string boundary = makeBoundary(bytes);
    h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    body = multipartSource(
        MultipartBody(std::move(ranges), std::move(boundary), std::string(contentType), size),
        std::move(content));
  }

  h.set("Accept-Ranges", "bytes");
  if (!whole || h.get("Content-Encoding").empty())
    h.set("Content-Length", std::to_string(sendSize));
  w.writeHeader(status);
  // A file shorter than announced ends the body early; the connection then closes.
  if (r.method != "HEAD"sv) w.copyFrom(std::move(body), sendSize);
  // Kept once and never replaced: a response still being sent may use the head.
  if (plain && whole && !file->prepared()) {
    if (std::optional<http::PreparedHead> head = w.learnedHead()) {
      file->keepPrepared(std::make_shared<const PreparedFile>(PreparedFile{
          std::string(name), modTime, std::move(*head),
          isUnset(modTime) ? std::string() : std::string(http::httpDateView(modTime->seconds)),
          std::nullopt}));
    }
  }
}

void fileError(http::ResponseWriter& w, std::string_view message, int code) {
  // A response that may be one learned before has nothing set to remove.
  if (!w.takesPrepared()) {
    http::Headers& h = w.header();
    h.remove("Cache-Control");
    h.remove("Content-Encoding");
    h.remove("Etag");
    h.remove("Last-Modified");
  }
  http::plainTextError(w, message, code);
}

void notModified(http::ResponseWriter& w) {
  http::Headers& h = w.header();
  h.remove("Content-Type");
  h.remove("Content-Length");
  h.remove("Content-Encoding");
  // With an entity tag the tag is the validator; Last-Modified would be redundant.
  if (!h.get("Etag").empty()) h.remove("Last-Modified");
  w.writeHeader(304);
}

void setLastModified(http::ResponseWriter& w, const std::optional<ModTime>& modTime) {
  if (isUnset(modTime)) return;
  w.header().set("Last-Modified", http::httpDateView(modTime->seconds));
}

Condition ifModifiedSince(const http::Request& r, const std::optional<ModTime>& modTime) {
  return checkIfModifiedSince(r.method, r.headers.get("If-Modified-Since"), modTime);
}

}  // namespace files

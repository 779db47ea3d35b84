/*
 * Decides from a request's conditional fields, the entity tag and the modification time whether
 * content is sent, reported as not modified or refused, and whether its range is kept.
 * evaluatePreconditions runs the checks in a fixed order, and a tag field that is present hides
 * the date field paired with it. The checks answer absent, yes or no, and the two tag list checks
 * share one walker. Scanned tags are views into the caller's text, which must outlive them.
 */
#include "files/preconditions.hpp"

#include "http/protocol/date.hpp"
#include "text.hpp"

namespace files {

namespace {

using text::trim;

bool isGetOrHead(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

enum class MatchKind { strong, weak };

// Walks a comma-separated list of entity tags. "*" gives `wildcard`, a tag
// that matches gives `match`; the end of the list or text that is no tag
// gives the opposite of `match`.
Condition walkTagList(std::string_view list, std::string_view etag, MatchKind kind,
                      Condition wildcard, Condition match) {
  // If-Match passes yes and so ends in no, while If-None-Match passes no and ends in yes.
  // Malformed text therefore stops the walk as if no tag had matched, even if a matching tag
  // follows it.
  const Condition noMatch = match == Condition::yes ? Condition::no : Condition::yes;
  while (true) {
    list = trim(list);
    if (list.empty()) return noMatch;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list[0] == '*') return wildcard;
    const std::optional<EntityTag> tag = scanEntityTag(list);
    if (!tag) return noMatch;
    const bool equal =
        kind == MatchKind::strong ? strongMatch(tag->tag, etag) : weakMatch(tag->tag, etag);
    if (equal) return match;
    list = tag->rest;
  }
}

}  // namespace

bool isUnset(const std::optional<ModTime>& modTime) {
  return !modTime || (modTime->seconds == 0 && modTime->nanoseconds == 0);
}

std::optional<EntityTag> scanEntityTag(std::string_view text) {
  text = trim(text);
  const std::size_t start = text.substr(0, 2) == "W/" ? 2 : 0;
  // The length is tested first so that text[start] exists: a bare "W/" leaves 0 characters and is
  // refused.
  if (text.size() - start < 2 || text[start] != '"') return std::nullopt;
  for (std::size_t i = start + 1; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') return EntityTag{text.substr(0, i + 1), text.substr(i + 1)};
    // Spaces, control characters and 0x7F make the tag invalid, while bytes from 0x80 up are let
    // through.
    if (c != 0x21 && (c < 0x23 || c > 0x7E) && c < 0x80) return std::nullopt;
  }
  return std::nullopt;
}

bool strongMatch(std::string_view a, std::string_view b) {
  // The strings are equal by then, so one look at the first character rules out both weak tags and
  // an empty one.
  return a == b && !a.empty() && a[0] == '"';
}

bool weakMatch(std::string_view a, std::string_view b) {
  if (a.substr(0, 2) == "W/") a.remove_prefix(2);
  if (b.substr(0, 2) == "W/") b.remove_prefix(2);
  return a == b;
}

Condition checkIfMatch(std::string_view value, std::string_view etag) {
  if (value.empty()) return Condition::absent;
  return walkTagList(value, etag, MatchKind::strong, Condition::yes, Condition::yes);
}

Condition checkIfNoneMatch(std::string_view value, std::string_view etag) {
  if (value.empty()) return Condition::absent;
  return walkTagList(value, etag, MatchKind::weak, Condition::no, Condition::no);
}

Condition checkIfUnmodifiedSince(std::string_view value, const std::optional<ModTime>& modTime) {
  if (value.empty() || isUnset(modTime)) return Condition::absent;
  const std::optional<std::int64_t> date = http::parseHttpDate(value);
  if (!date) return Condition::absent;
  // The header date has whole seconds, so the nanoseconds are left out: a file changed at 100.7 s
  // still passes for a date of 100.
  return modTime->seconds <= *date ? Condition::yes : Condition::no;
}

Condition checkIfModifiedSince(std::string_view method, std::string_view value,
                               const std::optional<ModTime>& modTime) {
  if (!isGetOrHead(method) || value.empty() || isUnset(modTime)) return Condition::absent;
  const std::optional<std::int64_t> date = http::parseHttpDate(value);
  if (!date) return Condition::absent;
  return modTime->seconds <= *date ? Condition::no : Condition::yes;
}

Condition checkIfRange(std::string_view method, std::string_view value, std::string_view etag,
                       const std::optional<ModTime>& modTime) {
  if (!isGetOrHead(method) || value.empty()) return Condition::absent;
  // A value that scans as a tag is never tried as a date, and a weak tag gives no even when both
  // sides are identical.
  if (const std::optional<EntityTag> tag = scanEntityTag(value)) {
    return strongMatch(tag->tag, etag) ? Condition::yes : Condition::no;
  }
  if (!modTime) return Condition::no;
  const std::optional<std::int64_t> date = http::parseHttpDate(value);
  // This asks for the same second, not an order: a date later than the file's time gives no as
  // well.
  return date && *date == modTime->seconds ? Condition::yes : Condition::no;
}

PreconditionOutcome evaluatePreconditions(std::string_view method, const ConditionalFields& fields,
                                          std::string_view etag,
                                          const std::optional<ModTime>& modTime) {
  Condition guard = checkIfMatch(fields.ifMatch, etag);
  if (guard == Condition::absent) guard = checkIfUnmodifiedSince(fields.ifUnmodifiedSince, modTime);
  if (guard == Condition::no) return {PreconditionResult::preconditionFailed, {}};

  switch (checkIfNoneMatch(fields.ifNoneMatch, etag)) {
    case Condition::no:
      return {isGetOrHead(method) ? PreconditionResult::notModified
                                  : PreconditionResult::preconditionFailed,
              {}};
    case Condition::absent:
      if (checkIfModifiedSince(method, fields.ifModifiedSince, modTime) == Condition::no) {
        return {PreconditionResult::notModified, {}};
      }
      break;
    case Condition::yes:
      break;
  }

  PreconditionOutcome outcome{PreconditionResult::proceed, fields.range};
  // Only a definite no drops the range. An absent If-Range keeps it.
  if (!outcome.rangeText.empty() &&
      checkIfRange(method, fields.ifRange, etag, modTime) == Condition::no) {
    outcome.rangeText = {};
  }
  return outcome;
}

}  // namespace files

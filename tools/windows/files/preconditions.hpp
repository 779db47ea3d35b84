// Conditional requests: entity tags, the five conditional header fields and
// what they decide before a file's content is sent. Pure functions of the
// request's first field values, the response's entity tag and the file's time.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace files {

/// A modification time; `nanoseconds` is in [0, 1e9), so `seconds` is the time
/// cut to whole seconds.
struct ModTime {
  std::int64_t seconds = 0;
  std::int32_t nanoseconds = 0;
};

/// No value, or exactly the Unix epoch: no Last-Modified and no date conditions.
bool isUnset(const std::optional<ModTime>& modTime);

struct EntityTag {
  std::string_view tag;   ///< from its start (with any "W/") through the closing quote
  std::string_view rest;  ///< the text after it
};

/// The entity tag at the start of `text` (surrounding whitespace ignored), if any.
std::optional<EntityTag> scanEntityTag(std::string_view text);

/// Equal and not weak.
bool strongMatch(std::string_view a, std::string_view b);
/// Equal once a leading "W/" is dropped from each.
bool weakMatch(std::string_view a, std::string_view b);

enum class Condition { absent, yes, no };

/// Each takes the first value of its field, empty when the field is absent.
Condition checkIfMatch(std::string_view value, std::string_view etag);
Condition checkIfNoneMatch(std::string_view value, std::string_view etag);
Condition checkIfUnmodifiedSince(std::string_view value, const std::optional<ModTime>& modTime);
/// Absent for methods other than GET and HEAD.
Condition checkIfModifiedSince(std::string_view method, std::string_view value,
                               const std::optional<ModTime>& modTime);
/// Absent for methods other than GET and HEAD; only a missing time counts as
/// unknown here, the epoch is an ordinary time.
Condition checkIfRange(std::string_view method, std::string_view value, std::string_view etag,
                       const std::optional<ModTime>& modTime);

/// First values of the request fields that decide a content response.
struct ConditionalFields {
  std::string_view ifMatch = {};
  std::string_view ifUnmodifiedSince = {};
  std::string_view ifNoneMatch = {};
  std::string_view ifModifiedSince = {};
  std::string_view ifRange = {};
  std::string_view range = {};
};

enum class PreconditionResult { proceed, notModified, preconditionFailed };

struct PreconditionOutcome {
  PreconditionResult result = PreconditionResult::proceed;
  std::string_view rangeText;  ///< for proceed: the Range to honour, empty for the whole content
};

/// 412 when If-Match (or, without it, If-Unmodified-Since) fails; 304 for GET
/// and HEAD (412 otherwise) when If-None-Match fails, or when it is absent and
/// If-Modified-Since fails; else proceed, dropping the Range if If-Range fails.
PreconditionOutcome evaluatePreconditions(std::string_view method, const ConditionalFields& fields,
                                          std::string_view etag,
                                          const std::optional<ModTime>& modTime);

}  // namespace files

// The content response: one open regular file sent as the answer to a request,
// with Last-Modified, conditional requests, its content type and byte ranges;
// and the small replies that file lookup and directory listings share with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "files/preconditions.hpp"
#include "host/random.hpp"

namespace host {
class File;
}

namespace http {
class ResponseWriter;
struct Request;
}  // namespace http

namespace files {

/// Fills `n` bytes from a strong random source; false when it cannot.
using RandomSource = bool (*)(unsigned char* out, std::size_t n);

/// Answers `r` with the `size` bytes of `content`, the file called `name` (its
/// final path element), modified at `modTime`: 200, 206 (one range or a
/// multipart body), 304, 412, 416 or 500. The file stays open as long as the
/// response needs it. Throws http::HandlerFailure, before anything is sent,
/// when `random` cannot give a multipart boundary.
void serveContent(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                  std::optional<ModTime> modTime, std::int64_t size,
                  std::shared_ptr<host::File> content, RandomSource random = host::randomBytes);

/// The plain-text error reply without the validators and caching fields of the
/// content it replaces (Cache-Control, Content-Encoding, Etag, Last-Modified).
void fileError(http::ResponseWriter& w, std::string_view message, int code);

/// Status 304 without the fields that describe a body.
void notModified(http::ResponseWriter& w);

/// Sets Last-Modified, unless the time is unset.
void setLastModified(http::ResponseWriter& w, const std::optional<ModTime>& modTime);

/// If-Modified-Since of `r` against `modTime`; `no` means not modified.
Condition ifModifiedSince(const http::Request& r, const std::optional<ModTime>& modTime);

}  // namespace files

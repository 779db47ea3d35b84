/*
 * Opens a slash name below a root for reading and turns failures into HTTP replies. The name is
 * scanned, then pathUnderRoot cleans and joins it before the host opens the result. A failed open
 * passes through mapOpenFailure, which may change its kind, and classifyFailure picks a status
 * from the kind alone. No state is kept between calls.
 */
#include "files/open.hpp"

#include <optional>

#include "host/host.hpp"

namespace files {

Opened openUnderRoot(std::string_view root, std::string_view name) {
  return openUnderRoot(root, name, scanRootedName(name));
}

Opened openUnderRoot(std::string_view root, std::string_view name, const NameScan& scan) {
  Opened out;
  std::optional<std::string> path = pathUnderRoot(root, name, scan);
  if (!path) {
    out.error = {host::FsErrorKind::other, 0, "http: invalid or unsafe file path"};
    return out;
  }
  out.path = std::move(*path);
  int code = 0;
  out.file = host::openFileForReading(out.path, code);
  if (!out.file) {
    // The text is for logs, which a missing or forbidden file never reaches;
    // a 404 should not pay for the system's message.
    const host::FsErrorKind kind = host::fsErrorKind(code);
    out.error = mapOpenFailure(
        out.path,
        {kind, code,
         kind == host::FsErrorKind::other ? "open " + out.path + ": " + host::errorText(code)
                                          : std::string()},
        hostPathStyle);
  }
  return out;
}

host::FsError mapOpenFailure(const std::string& path, host::FsError openFailure, PathStyle style) {
  // Not found and denied are final, so only the remaining kind pays for probing the directories.
  if (openFailure.kind != host::FsErrorKind::other) return openFailure;
  const char separator = style == PathStyle::windows ? '\\' : '/';
  std::size_t start = 0;
  // Running to i == size makes the whole path the last prefix: under POSIX rules "/a/b" probes
  // "/a", then "/a/b". The empty piece before the first slash is skipped by i > start.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != separator) continue;
    if (i > start) {
      const host::PathStatus status = host::pathStatus(path.substr(0, i));
      if (!status.ok) return openFailure;
      if (!status.isDirectory) {
        return {host::FsErrorKind::notFound, openFailure.code, openFailure.text};
      }
    }
    start = i + 1;
  }
  return openFailure;
}

FailureReply classifyFailure(const host::FsError& error) {
  switch (error.kind) {
    case host::FsErrorKind::notFound:
      return {404, "404 page not found"};
    case host::FsErrorKind::permissionDenied:
      return {403, "403 Forbidden"};
    case host::FsErrorKind::other:
      // A name refused by the name rules has this kind too, so it is answered with 500.
      break;
  }
  return {500, "500 Internal Server Error"};
}

}  // namespace files

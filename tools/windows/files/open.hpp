// Opening a name under a root, and what a failed lookup answers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "files/names.hpp"
#include "host/file.hpp"
#include "host/fs.hpp"

namespace files {

struct Opened {
  std::shared_ptr<host::File> file;  ///< null on failure
  host::FsError error;               ///< when file is null
  std::string path;                  ///< the path that was opened; empty for a refused name
};

/// Opens `name` (a slash path) for reading under `root`. A name that the
/// name rules refuse fails with kind other. An open failure that is neither
/// not found nor denied becomes not found when a file stands where the path
/// needs a folder.
Opened openUnderRoot(std::string_view root, std::string_view name);
/// The same for a name whose scanRootedName() is `scan`.
Opened openUnderRoot(std::string_view root, std::string_view name, const NameScan& scan);

/// The failure as file lookup reports it: `openFailure` unchanged, or not
/// found when a prefix of `path` (split at the style's separator) exists and
/// is not a directory.
host::FsError mapOpenFailure(const std::string& path, host::FsError openFailure, PathStyle style);

struct FailureReply {
  int status;
  std::string_view text;
};

/// 404 "404 page not found", 403 "403 Forbidden", else 500 "500 Internal Server Error".
FailureReply classifyFailure(const host::FsError& error);

}  // namespace files

// The body of a multipart/byteranges response as a source the connection
// pulls: part headers and the closing line as bytes, each range as a region of
// the open file, so memory stays at one part header and the ranges can go out
// by the system's file transmission.
#pragma once

#include <memory>

#include "files/ranges.hpp"
#include "http/protocol/response.hpp"

namespace host {
class File;
}

namespace files {

/// A source over `body` whose ranges are read from `file`; it keeps the file
/// open for as long as the connection needs it.
std::shared_ptr<http::BodySource> multipartSource(MultipartBody body,
                                                  std::shared_ptr<host::File> file);

}  // namespace files

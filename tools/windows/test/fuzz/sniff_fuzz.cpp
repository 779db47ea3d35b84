// Content sniffing over any leading bytes.
#include <cstdint>

#include "check.hpp"
#include "files/mime.hpp"
#include "files/sniff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string_view type = files::sniffContentType(bytes);
  // Always a type, one that parses, decided by the first bytes alone.
  FUZZ_CHECK(!type.empty());
  FUZZ_CHECK(files::parseMediaType(type));
  FUZZ_CHECK(files::sniffContentType(bytes.substr(0, files::sniffLength)) == type);
  return 0;
}

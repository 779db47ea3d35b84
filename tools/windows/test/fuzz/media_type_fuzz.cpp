// Media types: Content-Type values as host registrations give them, and the
// lines of a mime.types file that POSIX hosts read them from. Input: a mode
// byte (even: one value; odd: the text of a mime.types file), then the text.
#include <cstdint>
#include <string>

#include "check.hpp"
#include "files/mime.hpp"
#include "host/content_types.hpp"

namespace {

bool sameMediaType(const files::MediaType& a, const files::MediaType& b) {
  return a.type == b.type && a.parameters == b.parameters;
}

void checkValue(std::string_view value) {
  if (const std::optional<files::MediaType> parsed = files::parseMediaType(value)) {
    // What is written reads back as the same type and parameters.
    const std::string written = files::formatMediaType(*parsed);
    const std::optional<files::MediaType> again = files::parseMediaType(written);
    FUZZ_CHECK(again && sameMediaType(*again, *parsed));
  }
  if (const std::optional<std::string> stored = files::registeredContentType(value)) {
    const std::optional<files::MediaType> parsed = files::parseMediaType(*stored);
    FUZZ_CHECK(parsed);
    FUZZ_CHECK(files::registeredContentType(*stored) == stored);
  }
}

std::string upperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  if ((input.byte() & 1) == 0) {
    checkValue(input.rest());
    return 0;
  }
#ifndef _WIN32
  const files::ContentTypeRegistrations registrations = host::readMimeTypes(input.rest());
  const files::ExtensionTable table = files::buildExtensionTable(
      registrations, [](std::string_view key) { return host::lowerUnicode(key); });
  for (const auto& [key, value] : registrations) {
    FUZZ_CHECK(key.size() >= 2 && key[0] == '.');
    FUZZ_CHECK(key.find_first_of(" \t\r\n#") == std::string::npos);
    checkValue(value);
    if (!files::registeredContentType(value)) continue;
    // A key that was taken is found as given and in any ASCII case, and
    // what is found is a type that parses.
    for (const std::string& lookup : {key, upperAscii(key)}) {
      const std::string_view type = table.typeForExtension(lookup);
      FUZZ_CHECK(!type.empty());
      FUZZ_CHECK(files::parseMediaType(type));
    }
  }
#endif
  return 0;
}

#include <mutex>

#include "files/mime.hpp"
#include "host/content_types.hpp"

namespace files {

namespace {

const ExtensionTable& processTable() {
  static std::once_flag built;
  static const ExtensionTable* table = nullptr;
  // Built on first use, not at start-up, and never destroyed: request threads
  // may still look types up while the process exits.
  std::call_once(built, [] {
    const auto [count, bytes] = host::expectedHostContentTypeRegistrations();
    table = new ExtensionTable(buildExtensionTable(host::forEachHostContentTypeRegistration,
                                                   host::lowerUnicode, {count, bytes}));
  });
  return *table;
}

}  // namespace

std::string_view typeForExtension(std::string_view extension) {
  return processTable().typeForExtension(extension);
}

std::string_view typeForName(std::string_view name) {
  return processTable().typeForName(name);
}

}  // namespace files

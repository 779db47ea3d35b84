#include <windows.h>

#include <iterator>

#include "host/content_types.hpp"
#include "host/utf16.hpp"

namespace host {

namespace {

// The "Content Type" string of one subkey, taken literally up to its first NUL.
bool readContentType(HKEY classes, const wchar_t* name, std::wstring& value) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(classes, name, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  bool found = false;
  DWORD type = 0, bytes = 0;
  if (::RegQueryValueExW(key, L"Content Type", nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    // One spare character, since a stored string need not end with a NUL.
    std::wstring buffer(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD size = bytes;
    if (::RegQueryValueExW(key, L"Content Type", nullptr, &type,
                           reinterpret_cast<BYTE*>(buffer.data()), &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && size <= bytes) {
      buffer.resize(size / sizeof(wchar_t));
      value.assign(buffer.c_str());  // up to the first NUL
      found = true;
    }
  }
  ::RegCloseKey(key);
  return found;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> hostContentTypeRegistrations() {
  std::vector<std::pair<std::string, std::string>> registrations;
  wchar_t name[256];  // a key name has at most 255 characters
  std::wstring value;
  for (DWORD index = 0;; ++index) {
    DWORD length = static_cast<DWORD>(std::size(name));
    const LSTATUS status = ::RegEnumKeyExW(HKEY_CLASSES_ROOT, index, name, &length, nullptr,
                                           nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    // A failed enumeration leaves the table with its built-in rows only.
    if (status != ERROR_SUCCESS) return {};
    if (length < 2 || name[0] != L'.') continue;
    if (!readContentType(HKEY_CLASSES_ROOT, name, value)) continue;
    registrations.emplace_back(toUtf8(std::wstring_view(name, length)), toUtf8(value));
  }
  return registrations;
}

void forEachHostContentTypeRegistration(
    const std::function<void(std::string_view, std::string_view)>& each) {
  for (const auto& [key, type] : hostContentTypeRegistrations()) each(key, type);
}

std::pair<std::size_t, std::size_t> expectedHostContentTypeRegistrations() {
  // Telling would mean walking the registry twice.
  return {0, 0};
}

std::string lowerUnicode(std::string_view utf8) {
  if (utf8.empty()) return {};
  std::wstring wide = toUtf16(std::string(utf8));
  const int length = static_cast<int>(wide.size());
  const int size = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.c_str(), length,
                                   nullptr, 0, nullptr, nullptr, 0);
  if (size <= 0) {
    ::CharLowerBuffW(wide.data(), static_cast<DWORD>(wide.size()));
    return toUtf8(wide);
  }
  std::wstring lower(static_cast<std::size_t>(size), L'\0');
  ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.c_str(), length, lower.data(), size,
                  nullptr, nullptr, 0);
  return toUtf8(lower);
}

}  // namespace host

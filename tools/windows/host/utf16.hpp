// UTF-8 and UTF-16 conversion for the Windows host files (defined in windows.cpp).
#pragma once

#include <string>
#include <string_view>

namespace host {

std::string toUtf8(const wchar_t* text, int length);
inline std::string toUtf8(std::wstring_view text) {
  return toUtf8(text.data(), static_cast<int>(text.size()));
}
std::wstring toUtf16(std::string_view text);

/// A path for the file calls, in the long form from the classic length limit on
/// (a relative path that long is made absolute first).
std::wstring toSystemPath(std::string_view path);

}  // namespace host

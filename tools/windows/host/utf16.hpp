// UTF-8 and UTF-16 conversion for the Windows host files (defined in windows.cpp).
#pragma once

#include <string>
#include <string_view>

namespace host {

std::string toUtf8(const wchar_t* text, int length);
std::wstring toUtf16(std::string_view text);

}  // namespace host

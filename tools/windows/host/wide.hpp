// UTF-8 and UTF-16 at the Windows system boundary; only the Windows host files use it.
#pragma once

#include <string>
#include <string_view>

namespace host {

std::wstring toWide(const std::string& text);
/// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string fromWide(std::wstring_view text);

}  // namespace host

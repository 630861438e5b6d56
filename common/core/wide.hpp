#pragma once
// Text as the Windows API takes it: our strings are UTF-8, Windows' wide strings UTF-16.
#ifdef _WIN32

#include <string>
#include <string_view>

namespace core {

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::wstring Widen(std::string_view text);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view text);

}  // namespace core

#endif

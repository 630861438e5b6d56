#pragma once
// Helpers for the Windows API: text as it takes it (our strings are UTF-8, Windows' wide strings
// UTF-16) and errors from GetLastError() values.
#ifdef _WIN32

#include <string>
#include <string_view>
#include <system_error>

#include "common/core/error.hpp"

namespace core {

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::wstring Widen(std::string_view text);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view text);

// The category of GetLastError() values. Its text is Windows' own message ("Access is denied.",
// as the daemon's error classification expects it); its codes compare equal to the matching
// std::errc (a missing file to no_such_file_or_directory, and so on), so that checks written
// for errno values work unchanged.
const std::error_category& Win32Category();

// "<what>: <Windows message>" for a GetLastError() value, with the message as Windows words it.
Error Win32Error(std::string_view what, unsigned long code);

}  // namespace core

#endif

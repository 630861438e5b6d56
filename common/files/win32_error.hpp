#pragma once
// Private to the files module on Windows: errors of the Windows API. Their codes compare equal
// to the matching std::errc (a missing file to no_such_file_or_directory, and so on), so that
// isNotExist() and callers' checks work as they do with errno values; the text is Windows' own.
#ifdef _WIN32

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/core/error.hpp"

namespace files::detail {

const std::error_category& win32Category();

// "<operation> <path>: <Windows message>" for a GetLastError() value.
core::Error win32Error(std::string_view operation, const std::filesystem::path& path,
                       unsigned long code);

// The "\\?\" form of an absolute path that the wide Windows API takes beyond 260 characters.
std::wstring longPath(const std::filesystem::path& abs);

}  // namespace files::detail

#endif

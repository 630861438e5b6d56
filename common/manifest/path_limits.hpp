#pragma once
// The longest paths a manifest may list: what this platform can create below an installation.
// A longer path would fail only once the folders before it were made (thousands of them, for a
// path thousands of folders deep), and leave them behind; it is refused where the manifest is
// read, before anything is created.

#include <cstddef>
#include <string_view>

#include "common/core/error.hpp"

namespace manifest {

#ifdef _WIN32
// In UTF-16 units: a name, and a whole path in the long form (\\?\ and the target directory
// take some of it; the limit leaves them 1,023 units).
inline constexpr std::size_t MAX_NAME_LENGTH = 255;
inline constexpr std::size_t MAX_PATH_LENGTH = 32767 - 1024;
#else
// In bytes: NAME_MAX, and PATH_MAX less its terminating zero.
inline constexpr std::size_t MAX_NAME_LENGTH = 255;
inline constexpr std::size_t MAX_PATH_LENGTH = 4095;
#endif

// Fails when `path` (a manifest's relative path, "/"-separated) is longer than the platform
// allows or holds a name that is.
core::Status CheckPathLength(std::string_view path);

}  // namespace manifest

#pragma once
// Private to the files module: the error text of a failed platform call, and running a call on
// the absolute form of a path.

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fmt/format.h>

#include "common/core/error.hpp"
#include "common/files/files.hpp"

namespace files::detail {

// "<operation> <path>: <system message>" for an errno value. (Windows' system category holds
// the Windows API's codes, so errno values take the generic one there.)
inline core::Error pathError(std::string_view operation, const std::filesystem::path& path,
                             int code) {
#ifdef _WIN32
    const std::error_category& category = std::generic_category();
#else
    const std::error_category& category = std::system_category();
#endif
    return core::systemError(fmt::format("{} {}", operation, ToUtf8(path)),
                             std::error_code(code, category));
}

// The same for the errno of the call that just failed.
inline core::Error lastError(std::string_view operation, const std::filesystem::path& path) {
    return pathError(operation, path, errno);
}

#ifndef _WIN32
// What stat(2) gave, in the form of this module (wrappers.cpp).
FileInfo infoOf(const struct ::stat& st);
#endif

// Runs `call` on the absolute form of `name`, turning a failed absolute() into the error.
template <class Fn>
auto onAbsolute(const fs::path& name, Fn&& call) -> decltype(call(name)) {
    auto abs = Absolute(name);
    if (!abs) return std::unexpected(abs.error());
    return call(*abs);
}

}  // namespace files::detail

#pragma once
// Writes a small file whole or not at all: the content goes to a new file beside the target,
// which is flushed and renamed over it. Every document, manifest and signature the publisher
// writes goes through this one function.

#include <filesystem>
#include <string_view>

#include "common/core/error.hpp"

namespace publisher {

core::Status writeAtomically(const std::filesystem::path& path, std::string_view content,
                             unsigned permission = 0644);

}  // namespace publisher

#pragma once
// Writes a small file whole or not at all (the shared atomic file writer), creating its folder
// first. Every document, manifest and signature the publisher writes goes through it.

#include <filesystem>
#include <string_view>

#include "common/core/error.hpp"

namespace publisher {

core::Status writeAtomically(const std::filesystem::path& path, std::string_view content,
                             unsigned permission = 0644);

}  // namespace publisher

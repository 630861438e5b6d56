#pragma once
// Makes a symbolic link for a test through the files module. False where this system cannot
// make one: Windows without the right to create links, and Wine, which reports a link as made
// without making it. Tests that need a link skip themselves then.

#include <filesystem>
#include <string>

#include "common/files/files.hpp"

namespace files_test {

inline bool makeSymlink(const std::string& target, const std::filesystem::path& link) {
    if (!files::Symlink(target, link)) return false;
    auto info = files::Lstat(link);
    return info && info->isSymlink();
}

}  // namespace files_test

#define SYMLINK_OR_SKIP(target, link)               \
    if (!files_test::makeSymlink((target), (link))) \
    GTEST_SKIP() << "this system cannot make symbolic links"

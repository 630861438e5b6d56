#pragma once
// How an installation differs from the complete manifest of its version: every difference, not
// only the first, each marked by whether new content is needed or a change of permission bits is
// enough.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/core/error.hpp"
#include "common/core/parallel.hpp"
#include "common/manifest/manifest.hpp"

namespace commands {

struct Difference {
    std::string path;       // the manifest entry's path
    std::string message;    // in words a user can act on
    bool modeOnly = false;  // the content is right; only the permission bits differ
};

// Checks every entry of `complete` below `root`. Besides the checks of Manifest::VerifyFile, on
// platforms with an execute bit a regular file whose owner execute bit differs from the entry's
// x flag counts as a difference too: a program without it cannot be started. An entry whose path
// would lead outside `root` fails the whole check. The entries are checked on `workers` threads;
// the differences come in manifest order whatever their number. `checked`, when given, is called
// for every entry once it has been looked at, on the worker that looked at it.
using EntryChecked = std::function<void(const manifest::FileEntry&)>;
core::Result<std::vector<Difference>> FindDamage(const std::filesystem::path& root,
                                                 const manifest::Manifest& complete,
                                                 unsigned workers = core::workerCount(),
                                                 const EntryChecked& checked = {});

}  // namespace commands

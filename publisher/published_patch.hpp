#pragma once
// Applies a repository's own patches to folders, as zarn would: to rebuild an earlier version
// from its full-install patch, and to check patches end to end.

#include <filesystem>
#include <string>

#include "common/core/error.hpp"
#include "common/executor/executor.hpp"
#include "common/manifest/manifest.hpp"

namespace publisher {

// Applies the patch from `from` ("-1": the full install) to `to` that the repository at `root`
// publishes to `folder`, which holds version `from` (nothing for "-1"). `scratch` receives the
// engine's extraction folder (and a copy of a folder archive, whose deltas the engine consumes).
core::Status ApplyPublishedPatch(const std::filesystem::path& root, const std::string& from,
                                 const std::string& to, const std::filesystem::path& folder,
                                 const executor::ExecutorFactory& engine,
                                 const manifest::Manifest& complete,
                                 const std::filesystem::path& scratch);

}  // namespace publisher

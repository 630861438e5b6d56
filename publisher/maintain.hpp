#pragma once
// Keeping a repository in shape as versions come and go: withdrawing a version from the document,
// removing what no version refers to any more, and signing everything again after a key change.

#include <filesystem>
#include <string>
#include <vector>

#include "common/core/error.hpp"
#include "publisher/make_patch.hpp"
#include "publisher/store.hpp"

namespace publisher {

// Removes the version from the document and its order, and the patches that lead from it; its
// folder stays until Prune. The caller saves the document. False when the version was withdrawn
// already (the document does not list it, but its folder is there): nothing to save.
core::Result<bool> Withdraw(Store& store, const std::string& version);

// The folders and files of the repository that the document does not refer to: unlisted version
// folders, patch folders of patches no longer listed, and leftovers of interrupted runs. With
// `dryRun` nothing is removed. Returns the removed (or removable) paths, relative to the root.
core::Result<std::vector<std::string>> Prune(const std::filesystem::path& root, bool dryRun);

// Signs the document and every manifest again with the store's key; the new signatures go in
// place with the document.
core::Status SignAll(Store& store, const Progress& progress);

}  // namespace publisher

#pragma once
// Manifests of folders, built with zarn's own entry rules (Manifest::makeFileEntry), so that the
// entries a repository lists are exactly the ones zarn computes for the installed files.

#include <string>

#include "common/core/error.hpp"
#include "common/manifest/manifest.hpp"
#include "publisher/progress.hpp"
#include "publisher/tree.hpp"

namespace publisher {

// The entries of every node of the tree, in tree order; links are described by what they point
// to. Files are hashed on `workers` threads, counted on the status line of `progress` if given.
core::Result<manifest::Manifest> DescribeTree(const Tree& tree, const std::string& repositoryName,
                                              unsigned workers, const Progress* progress = nullptr);

// The first difference between two manifests' entries, as a sentence; empty when they agree.
std::string firstDifference(const manifest::Manifest& expected, const manifest::Manifest& actual);

}  // namespace publisher

#pragma once
// The content of a version folder as the publisher sees it: every directory, file and symbolic
// link below the folder, parents before their content, with the names checked against what a
// manifest, an operations file and zarn's path rules can carry.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"

namespace publisher {

enum class NodeKind { Directory, File, Link };

struct Node {
    std::string path;  // relative, "/" as separator
    NodeKind kind = NodeKind::File;
    std::int64_t size = 0;          // for a file: its size in bytes
    std::string linkTarget;         // for a link: its target text
    bool linksToDirectory = false;  // for a link: whether it resolves to a directory
    // For a link that points outside the folder and is followed: the file or folder it resolves
    // to, whose content takes the link's place.
    std::filesystem::path followed{};
};

struct Tree {
    std::filesystem::path root;
    std::vector<Node> nodes;  // depth first, names in byte order, parents before children

    // The node at `path`, or nullptr.
    const Node* find(std::string_view path) const;

    std::map<std::string, std::size_t, std::less<>> index;
};

// Refuses a relative path that zarn could not install: one holding ":" (the operations file's
// separator), a line break or other control character, a backslash (a separator on Windows),
// white space at its start or end (manifest fields are trimmed), or "." and ".." parts.
core::Status checkInstallablePath(std::string_view path);

struct ScanOptions {
    // A link to an existing file or folder outside the root (or to an absolute path) is kept
    // with `followed` set instead of being refused.
    bool followOutsideLinks = false;
    // The refusal of such a link names the option that follows it.
    bool suggestFollowing = false;
};

// Reads the tree below `root`. Symbolic links are kept as links, never followed while walking;
// a link must point to an existing file or directory inside `root`. Other special files
// (devices, sockets, pipes) are refused. The whole tree is read before the answer: every refused
// path is named in the error, one per line, closed by a line that counts them.
core::Result<Tree> ScanTree(const std::filesystem::path& root, const ScanOptions& options = {});

// Whether any link of the tree is followed out of it.
bool FollowsLinks(const Tree& tree);

// Builds in `stage` (an empty folder) the tree with every followed link replaced by a copy of
// what it resolves to (a folder copied whole, links within it followed); everything else is
// hard-linked where the file system allows, else copied. Nothing is written into the tree.
core::Status StageFollowedLinks(const Tree& tree, const std::filesystem::path& stage);

}  // namespace publisher

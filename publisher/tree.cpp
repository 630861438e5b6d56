/*
 * Turns a folder on disk into a checked list of nodes, and can build a copy in which links that
 * lead outside are replaced by what they point to. A scan first collects the entries, then judges
 * the links and fills in `followed` and `linksToDirectory`, and builds the path index last.
 * Refusals from the first two steps gather in one list, and a tree is returned only when that list
 * is empty. Staging relies on the link fields and on the node order, so it needs a tree that came
 * from a scan.
 */
#include "publisher/tree.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/files/files.hpp"
#include "common/manifest/text.hpp"

namespace publisher {

namespace fs = std::filesystem;

namespace {

// Compares whole path components, not text: from /srv/v1, the path /srv/v10/a is "../v10/a" and so
// outside, though the strings share a prefix. The test is purely lexical, so both paths must
// already be canonical.
bool isInside(const fs::path& root, const fs::path& path) {
    auto relative = path.lexically_relative(root);
    return !relative.empty() && *relative.begin() != "..";
}

// The hint that ends the refusal of a link out of the folder whose target exists.
std::string followHint(const ScanOptions& options) {
    return options.suggestFollowing
               ? " (--follow-outside-links copies what it points to into the version)"
               : "";
}

// A link's target must exist and resolve, after every link on the way, to `root` or below it;
// a followed link may resolve anywhere.
core::Status checkLink(const fs::path& root, const fs::path& canonicalRoot,
                       const ScanOptions& options, Node& node) {
    std::error_code ec;
    const bool absolute = fs::path(node.linkTarget).is_absolute();
    // Resolves the whole chain of links; a missing target or a loop of links sets `ec`, which the
    // tests below read.
    const fs::path resolved = fs::canonical(root / node.path, ec);
    const bool inside = !ec && (resolved == canonicalRoot || isInside(canonicalRoot, resolved));
    // When following is on, an absolute target is followed even if it lies inside the root, since
    // the link's text could not be kept as it is.
    if (!ec && options.followOutsideLinks && (absolute || !inside)) {
        node.followed = resolved;
        node.linksToDirectory = fs::is_directory(resolved, ec);
        return {};
    }
    // Tested before `ec`, so a broken absolute link is reported as absolute; the hint is then left
    // out, because there is nothing to copy.
    if (absolute) {
        return core::fail(
            "symbolic link `{}` points to the absolute path `{}`; only links inside "
            "the version folder can be installed{}",
            node.path, node.linkTarget, ec ? "" : followHint(options));
    }
    if (ec) {
        return core::fail("symbolic link `{}` points to `{}`, which does not exist", node.path,
                          node.linkTarget);
    }
    if (!inside) {
        return core::fail("symbolic link `{}` points to `{}`, outside the version folder{}",
                          node.path, node.linkTarget, followHint(options));
    }
    node.linksToDirectory = fs::is_directory(resolved, ec);
    return {};
}

// Reads every entry below `root`/`prefix` into the tree; what cannot be published is added to
// `refused` and the walk goes on (a refused folder is not entered: its content would only
// repeat the folder's own fault).
void walk(const fs::path& root, const std::string& prefix, Tree& tree,
          std::vector<std::string>& refused) {
    auto entries = files::ReadDir(prefix.empty() ? root : root / prefix);
    if (!entries) {
        refused.push_back(entries.error().message());
        return;
    }
    for (const auto& entry : *entries) {
        Node node;
        node.path = prefix.empty() ? entry.name : prefix + "/" + entry.name;
        // The full relative path is checked, not just the name. A refused entry never becomes a
        // node, so the link pass cannot report it a second time.
        if (auto ok = checkInstallablePath(node.path); !ok) {
            refused.push_back(ok.error().message());
            continue;
        }
        // Lstat describes the link itself; Stat would report its target, and the walk would enter
        // linked folders.
        auto info = files::Lstat(root / node.path);
        if (!info) {
            refused.push_back(info.error().message());
            continue;
        }
        if (info->isDir()) {
            node.kind = NodeKind::Directory;
        } else if (info->isSymlink()) {
            node.kind = NodeKind::Link;
            auto target = files::ReadLink(root / node.path);
            if (!target) {
                refused.push_back(target.error().message());
                continue;
            }
            node.linkTarget = *target;
        } else if (info->isRegular()) {
            node.size = static_cast<std::int64_t>(info->size);
            // Looks at the owner's permission bit rather than trying to open the file, so the
            // answer does not depend on which user runs the scan.
            if ((info->mode & fs::perms::owner_read) == fs::perms::none) {
                refused.push_back(
                    fmt::format("file `{}` cannot be read by its owner; zarn would not be able "
                                "to install it",
                                node.path));
                continue;
            }
        } else {
            refused.push_back(
                fmt::format("`{}` is neither a file, a folder nor a symbolic link", node.path));
            continue;
        }
        // Added before the recursion, which is what puts parents ahead of their content.
        tree.nodes.push_back(node);
        if (node.kind == NodeKind::Directory) walk(root, node.path, tree, refused);
    }
}

// Places the file that `source` resolves to at `destination` with its permission bits.
core::Status placeFile(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    // Resolved first so that the file itself is linked or copied, not a symbolic link that leads
    // to it.
    const fs::path real = fs::canonical(source, ec);
    if (ec) return std::unexpected(core::systemError("resolve " + source.string(), ec));
    auto info = files::Stat(real);
    if (!info) return std::unexpected(info.error());
    if (!info->isRegular()) {
        return core::fail("{} is neither a file nor a folder and cannot be copied in",
                          source.string());
    }
    if (auto placed = files::LinkOrCopyFile(real, destination); !placed) return placed;
    // A hard link shares its mode with the source, so this sets the bits the source already had;
    // for a copy it carries them over.
    return files::Chmod(destination, static_cast<unsigned>(info->mode & fs::perms::mask));
}

// Copies the folder `source` resolves to, following every link in it. `above` holds the folders
// being copied around it: a link back to one of them would copy for ever.
core::Status copyFolder(const fs::path& source, const fs::path& destination,
                        std::vector<fs::path>& above) {
    std::error_code ec;
    const fs::path real = fs::canonical(source, ec);
    if (ec) return std::unexpected(core::systemError("resolve " + source.string(), ec));
    // Canonical paths make the comparison hold whatever route led here. With /a and /a/b in
    // `above`, a link in /a/b that resolves to /a is refused.
    if (std::find(above.begin(), above.end(), real) != above.end()) {
        return core::fail("{} leads back to {}, a folder it is in (a loop of links)",
                          source.string(), real.string());
    }
    if (auto made = files::MkdirAll(destination, 0755); !made) return made;
    auto entries = files::ReadDir(real);
    if (!entries) return std::unexpected(entries.error());
    above.push_back(real);
    for (const auto& entry : *entries) {
        const fs::path from = real / entry.name;
        auto info = files::Stat(from);
        if (!info) return std::unexpected(info.error());
        auto done = info->isDir() ? copyFolder(from, destination / entry.name, above)
                                  : placeFile(from, destination / entry.name);
        if (!done) return done;
    }
    // Only the folders around the current one count, so two sibling links to the same folder are
    // both copied. The early returns skip this, which does no harm because a failure ends the
    // whole copy.
    above.pop_back();
    return {};
}

}  // namespace

// The pointer leads into `nodes` and is valid only until that vector changes. Lookups go through
// `index`, which a scan fills once; nodes added later are not found.
const Node* Tree::find(std::string_view path) const {
    auto it = index.find(path);
    return it == index.end() ? nullptr : &nodes[it->second];
}

core::Status checkInstallablePath(std::string_view path) {
    if (path.empty()) return core::fail("an empty path cannot be installed");
    // Unsigned, because where char is signed the bytes of UTF-8 names from 0x80 up would be
    // negative and refused as control characters.
    for (unsigned char c : path) {
        if (c == ':' || c == '\\' || c < 0x20 || c == 0x7f) {
            return core::fail(
                "path `{}` holds the character {:#04x}, which zarn cannot install "
                "(no \":\", \"\\\" or control characters in names)",
                path, static_cast<unsigned>(c));
        }
    }
    if (manifest::trimSpace(path).size() != path.size()) {
        return core::fail(
            "path `{}` begins or ends with white space, which a manifest cannot "
            "carry (its fields are trimmed)",
            path);
    }
    // For "a/b" the parts start at 0 and 2, and the next start, 4, is past the size of 3 and ends
    // the loop. Only whole parts are compared, so "..a" passes.
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = std::string_view(path).substr(start, end - start);
        if (part == "." || part == "..") {
            return core::fail("path `{}` holds a \"{}\" part", path, part);
        }
        start = end + 1;
    }
    return {};
}

core::Result<Tree> ScanTree(const fs::path& root, const ScanOptions& options) {
    auto info = files::Stat(root);
    if (!info) return std::unexpected(info.error());
    if (!info->isDir()) return core::fail("{} is not a folder", root.string());
    Tree tree;
    tree.root = root;
    std::vector<std::string> refused;
    walk(root, "", tree, refused);
    std::error_code ec;
    // Link targets are compared in canonical form, so the root must be too: if it is reached
    // through a link, targets inside it would otherwise seem to be outside.
    const fs::path canonicalRoot = fs::canonical(root, ec);
    if (ec) return std::unexpected(core::systemError("resolve " + root.string(), ec));
    for (auto& node : tree.nodes) {
        if (node.kind != NodeKind::Link) continue;
        if (auto ok = checkLink(root, canonicalRoot, options, node); !ok) {
            refused.push_back(ok.error().message());
        }
    }
    if (!refused.empty()) {
        return core::fail("{}\n{} path{} refused", fmt::join(refused, "\n"), refused.size(),
                          refused.size() == 1 ? "" : "s");
    }
    // Holds positions rather than pointers, so the index stays right when the tree is moved or
    // copied.
    for (std::size_t i = 0; i < tree.nodes.size(); ++i) tree.index.emplace(tree.nodes[i].path, i);
    return tree;
}

bool FollowsLinks(const Tree& tree) {
    return std::any_of(tree.nodes.begin(), tree.nodes.end(),
                       [](const Node& node) { return !node.followed.empty(); });
}

core::Status StageFollowedLinks(const Tree& tree, const fs::path& stage) {
    // The nodes come in path order, so a file at the top can come before any folder that would
    // have made the stage's own folder on the way.
    if (auto made = files::MkdirAll(stage, 0755); !made) return made;
    // Parents come first, so each folder exists in the stage before anything is placed in it.
    for (const auto& node : tree.nodes) {
        const fs::path source = tree.root / node.path;
        const fs::path destination = stage / node.path;
        core::Status done;
        if (node.kind == NodeKind::Directory) {
            done = files::MkdirAll(destination, 0755);
        } else if (node.kind == NodeKind::File) {
            done = placeFile(source, destination);
        } else if (node.followed.empty()) {
            // The target text is kept unchanged; it is relative, and the stage repeats the tree's
            // layout.
            done = files::Symlink(node.linkTarget, destination);
        } else if (node.linksToDirectory) {
            // Starts empty for every followed link, so loops are looked for within one copied
            // folder at a time.
            std::vector<fs::path> above;
            done = copyFolder(node.followed, destination, above);
        } else {
            done = placeFile(node.followed, destination);
        }
        if (!done) return core::wrapped("copying `{}`: {}", node.path, done.error());
    }
    return {};
}

}  // namespace publisher

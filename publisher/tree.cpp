#include "publisher/tree.hpp"

#include <system_error>

#include "common/files/files.hpp"
#include "common/manifest/text.hpp"

namespace publisher {

namespace fs = std::filesystem;

namespace {

bool isInside(const fs::path& root, const fs::path& path) {
    auto relative = path.lexically_relative(root);
    return !relative.empty() && *relative.begin() != "..";
}

// A link's target must exist and resolve, after every link on the way, to `root` or below it.
core::Status checkLink(const fs::path& root, const fs::path& canonicalRoot, Node& node) {
    std::error_code ec;
    if (fs::path(node.linkTarget).is_absolute()) {
        return core::fail(
            "symbolic link `{}` points to the absolute path `{}`; only links inside "
            "the version folder can be installed",
            node.path, node.linkTarget);
    }
    const fs::path resolved = fs::canonical(root / node.path, ec);
    if (ec) {
        return core::fail("symbolic link `{}` points to `{}`, which does not exist", node.path,
                          node.linkTarget);
    }
    if (resolved != canonicalRoot && !isInside(canonicalRoot, resolved)) {
        return core::fail("symbolic link `{}` points to `{}`, outside the version folder",
                          node.path, node.linkTarget);
    }
    node.linksToDirectory = fs::is_directory(resolved, ec);
    return {};
}

core::Status walk(const fs::path& root, const std::string& prefix, Tree& tree) {
    auto entries = files::ReadDir(prefix.empty() ? root : root / prefix);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& entry : *entries) {
        Node node;
        node.path = prefix.empty() ? entry.name : prefix + "/" + entry.name;
        if (auto ok = checkInstallablePath(node.path); !ok) return ok;
        auto info = files::Lstat(root / node.path);
        if (!info) return std::unexpected(info.error());
        if (info->isDir()) {
            node.kind = NodeKind::Directory;
        } else if (info->isSymlink()) {
            node.kind = NodeKind::Link;
            auto target = files::ReadLink(root / node.path);
            if (!target) return std::unexpected(target.error());
            node.linkTarget = *target;
        } else if (info->isRegular()) {
            if ((info->mode & fs::perms::owner_read) == fs::perms::none) {
                return core::fail(
                    "file `{}` cannot be read by its owner; zarn would not be able "
                    "to install it",
                    node.path);
            }
        } else {
            return core::fail("`{}` is neither a file, a folder nor a symbolic link", node.path);
        }
        tree.nodes.push_back(node);
        if (node.kind == NodeKind::Directory) {
            if (auto ok = walk(root, node.path, tree); !ok) return ok;
        }
    }
    return {};
}

}  // namespace

const Node* Tree::find(std::string_view path) const {
    auto it = index.find(path);
    return it == index.end() ? nullptr : &nodes[it->second];
}

core::Status checkInstallablePath(std::string_view path) {
    if (path.empty()) return core::fail("an empty path cannot be installed");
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

core::Result<Tree> ScanTree(const fs::path& root) {
    auto info = files::Stat(root);
    if (!info) return std::unexpected(info.error());
    if (!info->isDir()) return core::fail("{} is not a folder", root.string());
    Tree tree;
    tree.root = root;
    if (auto ok = walk(root, "", tree); !ok) return std::unexpected(ok.error());
    std::error_code ec;
    const fs::path canonicalRoot = fs::canonical(root, ec);
    if (ec) return std::unexpected(core::systemError("resolve " + root.string(), ec));
    for (auto& node : tree.nodes) {
        if (node.kind != NodeKind::Link) continue;
        if (auto ok = checkLink(root, canonicalRoot, node); !ok) return std::unexpected(ok.error());
    }
    for (std::size_t i = 0; i < tree.nodes.size(); ++i) tree.index.emplace(tree.nodes[i].path, i);
    return tree;
}

}  // namespace publisher

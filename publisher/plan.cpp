#include "publisher/plan.hpp"

#include <algorithm>
#include <set>

#include "common/archive/archive.hpp"

namespace publisher {

namespace {

constexpr std::string_view DELTA_SUFFIX = ".vcdiff";

// Flags count as well, so a file whose flags alone change is still sent again.
bool sameFile(const manifest::FileEntry& a, const manifest::FileEntry& b) {
    return a.Size == b.Size && a.Hash() == b.Hash() &&
           manifest::getStringifiedFlags(a) == manifest::getStringifiedFlags(b);
}

const Node* nodeAt(const VersionSide* side, std::string_view path) {
    return side == nullptr ? nullptr : side->tree->find(path);
}

// A delta can be sent for `path` unless a file of the new version already takes its entry name.
bool deltaNameFree(const VersionSide& now, const std::string& path) {
    return now.tree->find(path + std::string(DELTA_SUFFIX)) == nullptr;
}

}  // namespace

// Taking a patch instead of the full install costs its own manifest and signature (about 1 KiB for
// a zip patch, a row of about 100 bytes per file for a folder patch) and the decoding of its
// deltas, which reads the old files; the full install's complete manifest is fetched either way.
// A patch must save at least 64 KiB and 2% of the full install to be worth that.
constexpr std::int64_t PATCH_MARGIN_BYTES = 64 * 1024;
constexpr std::int64_t PATCH_MARGIN_PERCENT = 2;

bool PatchSavesBytes(std::int64_t patchBytes, std::int64_t fullBytes) {
    const std::int64_t margin =
        std::max(PATCH_MARGIN_BYTES, fullBytes / 100 * PATCH_MARGIN_PERCENT);
    return patchBytes <= fullBytes - margin;
}

// The index gives a node's position in the tree, and the same number is used for the manifest, so
// the entries must stay in tree order. Callers here dereference the result unchecked because they
// pass paths taken from that same tree.
const manifest::FileEntry* VersionSide::entry(std::string_view path) const {
    auto it = tree->index.find(path);
    return it == tree->index.end() ? nullptr : &manifest->FileEntries[it->second];
}

// One line per operation: type `d` with path `lib/a` becomes `d: lib/a`.
std::string PatchPlan::operationsText() const {
    std::string text;
    for (const auto& op : operations) {
        text += op.type;
        text += ": ";
        text += op.path;
        text += '\n';
    }
    return text;
}

std::vector<DeltaRequest> DeltaCandidates(const VersionSide* old, const VersionSide& now) {
    std::vector<DeltaRequest> candidates;
    if (old == nullptr) return candidates;
    for (const auto& node : now.tree->nodes) {
        if (node.kind != NodeKind::File) continue;
        const Node* before = nodeAt(old, node.path);
        if (before == nullptr) continue;
        const auto* entry = now.entry(node.path);
        if (before->kind == NodeKind::File) {
            if (old->entry(node.path)->Hash() == entry->Hash()) continue;
            if (deltaNameFree(now, node.path)) candidates.push_back({node.path, true});
        } else if (before->kind == NodeKind::Link && before->linksToDirectory) {
            candidates.push_back({node.path, false});
        }
    }
    return candidates;
}

core::Result<PatchPlan> PlanPatch(const VersionSide* old, const VersionSide& now,
                                  const std::map<std::string, std::string>& deltas) {
    PatchPlan plan;
    auto add = [&](char type, const std::string& path) { plan.operations.push_back({type, path}); };
    auto addNewFile = [&](const std::string& path) {
        add('n', path);
        plan.payloads.push_back({path, PayloadKind::NewFile, path, {}});
    };
    auto addDelta = [&](const std::string& path, const std::string& deltaFile) {
        add('p', path);
        plan.payloads.push_back(
            {path + std::string(DELTA_SUFFIX), PayloadKind::Delta, deltaFile, {}});
    };

    // What goes away, deepest first.
    if (old != nullptr) {
        for (auto it = old->tree->nodes.rbegin(); it != old->tree->nodes.rend(); ++it) {
            const Node& before = *it;
            const Node* after = now.tree->find(before.path);
            bool remove = false;
            switch (before.kind) {
                case NodeKind::Directory:
                    remove = after == nullptr || after->kind != NodeKind::Directory;
                    break;
                case NodeKind::File:
                    // A link takes the place of a file by itself; a changed file is handled
                    // where it is written.
                    remove = after == nullptr || after->kind == NodeKind::Directory;
                    break;
                case NodeKind::Link:
                    // A file that replaces a link to a folder is decoded over the link.
                    remove = after == nullptr || (after->kind == NodeKind::Directory) ||
                             (after->kind == NodeKind::File && !before.linksToDirectory);
                    break;
            }
            if (!remove) continue;
            if (before.kind == NodeKind::Link && before.linksToDirectory) {
                // A deletion looks through a link into the folder it names; pointing the link
                // at nothing first makes the deletion remove the link itself.
                add('s', before.path);
                plan.payloads.push_back(
                    {before.path, PayloadKind::LinkText, {}, std::string(DANGLING_LINK_TARGET)});
            }
            add('d', before.path);
        }
    }

    // What is created or changed, parents first.
    for (const auto& node : now.tree->nodes) {
        const Node* before = nodeAt(old, node.path);
        switch (node.kind) {
            case NodeKind::Directory:
                if (before == nullptr || before->kind != NodeKind::Directory) add('c', node.path);
                break;
            case NodeKind::Link:
                if (before == nullptr || before->kind != NodeKind::Link ||
                    before->linkTarget != node.linkTarget) {
                    add('s', node.path);
                    plan.payloads.push_back(
                        {node.path, PayloadKind::LinkText, {}, node.linkTarget});
                }
                break;
            case NodeKind::File: {
                auto delta = deltas.find(node.path);
                if (before == nullptr || before->kind == NodeKind::Directory ||
                    (before->kind == NodeKind::Link && !before->linksToDirectory)) {
                    addNewFile(node.path);
                } else if (before->kind == NodeKind::Link) {
                    if (delta == deltas.end()) {
                        return core::fail(
                            "`{}` turns from a link to a folder into a file, which a patch can "
                            "only place by decoding it over the link, and no delta was made for it",
                            node.path);
                    }
                    addDelta(node.path, delta->second);
                } else if (!sameFile(*old->entry(node.path), *now.entry(node.path))) {
                    if (delta != deltas.end()) {
                        addDelta(node.path, delta->second);
                    } else {
                        add('d', node.path);
                        addNewFile(node.path);
                    }
                }
                break;
            }
        }
    }

    std::set<std::string, std::less<>> names{std::string(archive::OPERATIONS_FILE)};
    for (const auto& payload : plan.payloads) {
        if (!names.insert(payload.entryName).second) {
            return core::fail("two parts of the patch would be stored as `{}`{}", payload.entryName,
                              payload.entryName == archive::OPERATIONS_FILE
                                  ? " (a top-level file named \"operations\" cannot travel in a "
                                    "patch archive)"
                                  : "");
        }
    }
    return plan;
}

}  // namespace publisher
